"""The module's surface: names, documentation, types."""

import pytest

import veltra_impl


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
