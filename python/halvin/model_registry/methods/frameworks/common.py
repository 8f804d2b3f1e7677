"""Checks shared by the framework adapters."""

from typing import Any, Iterable

__all__ = ["has_method_names"]

_MISSING = object()


def has_method_names(obj: Any, names: Iterable[str]) -> bool:
    """Make sure ``obj`` has a callable attribute for every name, in order.

    Raises ``AttributeError`` naming the first name that is missing or not callable; returns True
    when all are there.
    """
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"method name must be str, not {type(name).__name__}")
        attribute = getattr(obj, name, _MISSING)
        if attribute is _MISSING:
            raise AttributeError(f"{type(obj).__name__} object has no method {name!r}")
        if not callable(attribute):
            raise AttributeError(
                f"{type(obj).__name__} object has an attribute {name!r} that is not a method"
            )
    return True
