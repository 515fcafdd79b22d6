"""Stand-in for compiler directives used by the native modules.

``locals(**kw)`` declares local types for a compiled function; here it gives a
decorator that returns the function unchanged.  ``compiled`` tells the debug
printer that the calling modules are native and put no frame of their own on
the stack.
"""

compiled = True


def locals(**kw):  # noqa: A001 - the name is the interface
    def decorator(func):
        return func
    return decorator
