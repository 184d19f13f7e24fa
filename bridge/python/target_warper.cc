/*
 * Exposes a fitted target warping to Python. Each _TargetWarper holds a shared_ptr to the warper.
 * The methods convert the input to a double array, call the warper through a const reference on
 * fresh output arrays of the same length, and return numpy vectors. Since every call goes through
 * that const reference, several Python objects and the model can share one warper.
 */
#include "target_warper.h"

#include <utility>

#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "native_object.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

using state_type = target_warper_state;

// Dereferences the shared pointer stored as the native state; the reference stays valid while self
// holds its share.
const model::target_warper& warper_of(PyObject* self) { return *native_state<state_type>(self); }

PyObject* compute_latent(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    // One required argument, passed positionally or as target=.
    PyObject* target_object = parse_object(arguments, keywords, "O:compute_latent", "target");
    const n_array<double, 1> targets = to_double_array(target_object);
    // Output is sized to the input: n targets give n latent values.
    n_array<double, 1> latent(targets.size());
    warper_of(self).compute_latent(targets.view(), latent.view());
    return to_numpy_vector(latent.data(), latent.size());
  });
}

PyObject* compute_latent_with_derivative(PyObject* self, PyObject* arguments,
                                         PyObject* keywords) noexcept {
  return run_entry_point([&] {
    PyObject* target_object =
        parse_object(arguments, keywords, "O:compute_latent_with_derivative", "target");
    const n_array<double, 1> targets = to_double_array(target_object);
    n_array<double, 1> latent(targets.size());
    n_array<double, 1> derivative(targets.size());
    // Fills both arrays in one call, and the result pairs the latent values with their
    // derivatives.
    warper_of(self).compute_latent_with_derivative(targets.view(), latent.view(),
                                                   derivative.view());
    return to_numpy_vector_pair(latent, derivative);
  });
}

PyObject* invert(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    static const char* keyword_list[] = {"latent", "tolerance", nullptr};
    PyObject* latent_object = nullptr;
    // latent is required and tolerance is optional with default 1e-5; the !(tolerance > 0) test
    // below also refuses NaN.
    double tolerance = 1e-5;
    if (!PyArg_ParseTupleAndKeywords(arguments, keywords, "O|d:invert",
                                     const_cast<char**>(keyword_list), &latent_object,
                                     &tolerance))
      throw python_error();
    if (!(tolerance > 0)) raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");
    const n_array<double, 1> latent = to_double_array(latent_object);
    n_array<double, 1> targets(latent.size());
    // tolerance is passed through to the warper's inversion, and the result has one target per
    // latent value.
    warper_of(self).invert(latent.view(), targets.view(), tolerance);
    return to_numpy_vector(targets.data(), targets.size());
  });
}

PyObject* get_parameters(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    // A view of the warper's own parameter storage, converted to a numpy vector before the entry
    // point returns.
    const n_array_view<const double, 1> parameters = warper_of(self).parameters();
    return to_numpy_vector(parameters.data(), parameters.size());
  });
}

PyMethodDef methods[] = {
    {"compute_latent", as_py_cfunction(&compute_latent), METH_VARARGS | METH_KEYWORDS,
     "compute the latent values corresponding to given target values"},
    {"compute_latent_with_derivative", as_py_cfunction(&compute_latent_with_derivative),
     METH_VARARGS | METH_KEYWORDS,
     "compute the latent values corresponding to given target values with their derivatives"},
    {"invert", as_py_cfunction(&invert), METH_VARARGS | METH_KEYWORDS,
     "compute the target vector that warps to the given latents"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"parameters", &get_parameters, nullptr,
     "Return the parameters for the warping of the target space", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// make_native_object takes the unique state. The shared_ptr is moved into it, adding no count
// beyond the caller's.
python_reference make_target_warper(std::shared_ptr<model::target_warper> warper) {
  return make_native_object(std::make_unique<state_type>(std::move(warper)));
}

void register_target_warper(std::string_view module_name, PyObject* module) {
  register_type<state_type>(module_name, module, "_TargetWarper", type_tables{methods, attributes});
}

}  // namespace norla::python_bridge
