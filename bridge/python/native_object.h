// The layout of every bridge object, its creation and destruction, and the
// registration of its Python type.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "python_api.h"
#include "python_error.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The interpreter's object header followed by one owning pointer to the
// object's native state (of the type registered for it).
struct native_object {
  PyObject_HEAD
  void* native;
};

// The static type object of the bridge type whose native state is State.
// Built on the first registration; lives until the process ends.
template <class State>
struct native_type {
  static inline PyTypeObject object{};
};

// The type's count, held for the caller; PyType_Ready failure throws
// python_error.
python_reference ready_type(PyTypeObject* type);

// A state that holds Python objects (callables that may refer back to the
// object owning the state) shows them to the cyclic collector and drops them
// when the collector breaks a cycle; its type takes part in collection.
template <class State>
concept holds_python_objects = requires(const State& state, State& mutable_state,
                                        visitproc visit, void* arg) {
  { state.visit(visit, arg) } -> std::same_as<int>;
  mutable_state.clear();
};

// The tp_dealloc of the type whose state is State.
template <class State>
void dealloc_native_object(PyObject* self) {
  auto* object = reinterpret_cast<native_object*>(self);
  if constexpr (holds_python_objects<State>) {
    PyObject_GC_UnTrack(self);
    delete static_cast<State*>(std::exchange(object->native, nullptr));
    PyObject_GC_Del(self);
  } else {
    delete static_cast<State*>(std::exchange(object->native, nullptr));
    PyObject_Free(self);
  }
}

// The tp_traverse and tp_clear of a type whose state holds Python objects.
template <class State>
int traverse_native_object(PyObject* self, visitproc visit, void* arg) {
  const auto* state = static_cast<const State*>(reinterpret_cast<native_object*>(self)->native);
  return state != nullptr ? state->visit(visit, arg) : 0;
}

template <class State>
int clear_native_object(PyObject* self) {
  auto* state = static_cast<State*>(reinterpret_cast<native_object*>(self)->native);
  if (state != nullptr) state->clear();
  return 0;
}

// A new object of State's type owning `state`. On failure the state stays
// with the caller and python_error (the interpreter's memory error) is thrown.
template <class State>
python_reference make_native_object(std::unique_ptr<State> state) {
  PyTypeObject* type = &native_type<State>::object;
  if constexpr (holds_python_objects<State>) {
    native_object* self = PyObject_GC_New(native_object, type);
    if (self == nullptr) throw python_error();
    self->native = state.release();
    PyObject_GC_Track(self);
    return python_reference(reinterpret_cast<PyObject*>(self));
  } else {
    native_object* self = PyObject_New(native_object, type);
    if (self == nullptr) throw python_error();
    self->native = state.release();
    return python_reference(reinterpret_cast<PyObject*>(self));
  }
}

// The native state of an object of State's type.
template <class State>
State& native_state(PyObject* self) {
  return *static_cast<State*>(reinterpret_cast<native_object*>(self)->native);
}

struct type_tables {
  PyMethodDef* methods;
  PyGetSetDef* attributes;  // may be null
};

// Registers State's type as module attribute `bare_name`, with the full name
// module_name + "." + bare_name and the documentation bare_name. The type
// object is set up once per process; the type cannot be instantiated from
// Python. Throws python_error.
template <class State>
void register_type(std::string_view module_name, PyObject* module, const char* bare_name,
                   type_tables tables) {
  static const std::string full_name = std::string(module_name) + "." + bare_name;
  static const bool prepared = [&] {
    PyTypeObject& type = native_type<State>::object;
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = head[0];
    type.tp_name = full_name.c_str();
    type.tp_basicsize = sizeof(native_object);
    type.tp_dealloc = &dealloc_native_object<State>;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if constexpr (holds_python_objects<State>) {
      type.tp_flags |= Py_TPFLAGS_HAVE_GC;
      type.tp_traverse = &traverse_native_object<State>;
      type.tp_clear = &clear_native_object<State>;
    }
    type.tp_doc = bare_name;
    type.tp_methods = tables.methods;
    type.tp_getset = tables.attributes;
    return true;
  }();
  static_cast<void>(prepared);
  python_reference type = ready_type(&native_type<State>::object);
  if (PyModule_AddObjectRef(module, bare_name, type.get()) < 0) throw python_error();
}

}  // namespace norla::python_bridge
