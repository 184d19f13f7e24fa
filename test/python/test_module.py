"""The module's surface: names, documentation, types."""

import re
from pathlib import Path

import pytest

import veltra_impl

MODEL_TYPES = ("RidgeRegressionModel", "LogisticRegressionModel", "LinearLinkedRegressionModel",
               "WarpedLinearRegressionModel")


def readme_fitted_attributes():
    """Model type -> the attribute names the README's list gives it: the
    bullets of the list of fitted attributes, each naming one or more model
    types and then their attributes, all in backquotes."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Using the module from your own Python\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    attribute_list = section.split("each model type has these attributes:\n\n", 1)[1]
    attribute_list = attribute_list.split("\n\n", 1)[0]
    listed = {}
    for item in re.findall(r"^- (.*(?:\n  .*)*)", attribute_list, flags=re.MULTILINE):
        names = re.findall(r"`(\w+)`", item)
        for model_type in (name for name in names if name in MODEL_TYPES):
            listed[model_type] = {name for name in names if name not in MODEL_TYPES}
    return listed


def test_module_exposes_exactly_its_functions_and_types():
    public = {name for name in dir(veltra_impl) if not name.startswith("__")}
    assert public == {"RidgeRegressionModel", "LogisticRegressionModel",
                      "LinearLinkedRegressionModel", "WarpedLinearRegressionModel",
                      "_TargetWarper", "_RidgeRegressionModel", "_LogisticRegressionModel",
                      "_LinearLinkedRegressionModelModel", "_WarpedLinearRegressionModel",
                      "_Objective"}
    assert veltra_impl.__doc__ == "Machine Learning Toolkit"
    assert veltra_impl.RidgeRegressionModel.__doc__ == "Constructs a ridge regression model"


def test_functions_and_types_in_their_registration_order():
    order = ["RidgeRegressionModel", "LogisticRegressionModel", "LinearLinkedRegressionModel",
             "WarpedLinearRegressionModel", "_TargetWarper", "_RidgeRegressionModel",
             "_LogisticRegressionModel", "_LinearLinkedRegressionModelModel",
             "_WarpedLinearRegressionModel", "_Objective"]
    names = [name for name in vars(veltra_impl) if name in order]
    assert names == [name for name in order if name in names]


def test_ridge_type_names_and_documentation(data):
    model = veltra_impl.RidgeRegressionModel()
    cls = type(model)
    assert cls is veltra_impl._RidgeRegressionModel
    assert cls.__name__ == "_RidgeRegressionModel"
    assert cls.__module__ == "veltra_impl"
    assert f"{cls.__module__}.{cls.__qualname__}" == "veltra_impl._RidgeRegressionModel"
    assert cls.__doc__ == "_RidgeRegressionModel"
    assert cls.fit.__doc__ == "fit the model"
    assert cls.predict.__doc__ == "make predictions"
    attributes = {
        "weights": "Return the weight vector",
        "regularization": "Return the regularization vector",
        "hyperparameters": "Return the regularization vector",
        "regularization_groups": "Return the regularization groups",
        "score": "Return the score that used to fit the model",
        "within_tolerance": "Whether the tolerance was met",
    }
    for name, doc in attributes.items():
        assert getattr(cls, name).__doc__ == doc
    public = {name for name in dir(cls) if not name.startswith("__")}
    assert public == {"fit", "predict", *attributes}  # no make_objective on ridge


def test_each_fitted_model_has_exactly_the_attributes_the_readme_lists(data, labelled):
    listed = readme_fitted_attributes()
    assert set(listed) == set(MODEL_TYPES)
    for model_type in MODEL_TYPES:
        model = getattr(veltra_impl, model_type)()
        model.fit(*(labelled if model_type == "LogisticRegressionModel" else data))
        attributes = {name for name in dir(model)
                      if not name.startswith("_") and not callable(getattr(type(model), name))}
        assert attributes == listed[model_type], model_type
        for name in attributes:  # each readable once fitted
            getattr(model, name)


def test_types_cannot_be_instantiated_from_python():
    with pytest.raises(TypeError):
        veltra_impl._RidgeRegressionModel()


def test_attributes_are_read_only(data):
    model = veltra_impl.RidgeRegressionModel()
    model.fit(*data)
    with pytest.raises(AttributeError):
        model.weights = [1.0]


def test_module_functions_take_keywords_only_as_specified():
    with pytest.raises(TypeError):
        veltra_impl.RidgeRegressionModel(bogus=1)
