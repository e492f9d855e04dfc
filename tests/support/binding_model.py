"""Reference model of how a `Detect` method binds its arguments.

Given what reaches a method object (its positional arguments and its
keyword arguments as (name, value) pairs, in the order the method sees
them), `bind()` says either which values the parameters receive or which
TypeError the call raises, and at which line of the module's listing the
method's traceback entry stands (None: the error carries no entry of the
module).  `reach()` adds the step before binding: how each way of calling
hands its arguments to the method object.
"""

import collections


class Method(collections.namedtuple("Method", "name params variadic def_line")):
    """One method of `Detect`: its parameters in order and its def line."""

    @property
    def body_line(self):
        return self.def_line + 1

    @property
    def one_parameter(self):
        return self.params == ("self",) and not self.variadic

    @property
    def engine_function(self):
        return "KestrikDetect_" + self.name


METHODS = collections.OrderedDict(
    (m.name, m)
    for m in (
        Method("__init__", ("self", "resource_filename", "model_str"), False, 8),
        Method("Reset", ("self",), False, 11),
        Method("RunDetection", ("self",), True, 14),
        Method("SetSensitivity", ("self", "sensitivity_str"), False, 17),
        Method("SetHighSensitivity", ("self", "high_sensitivity_str"), False, 20),
        Method("GetSensitivity", ("self",), False, 23),
        Method("SetAudioGain", ("self", "audio_gain"), False, 26),
        Method("UpdateModel", ("self",), False, 29),
        Method("NumHotwords", ("self",), False, 32),
        Method("ApplyFrontend", ("self", "apply_frontend"), False, 35),
        Method("SampleRate", ("self",), False, 38),
        Method("NumChannels", ("self",), False, 41),
        Method("BitsPerSample", ("self",), False, 44),
    )
)

class Token(object):
    """A distinct argument value for generated calls; it takes attributes, as
    the engine's swiginit sets one on whatever it gets as `self`."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return self.label


# What the method objects receive when called in a given way.
ARRAY = "array"      # positional array plus a tuple of keyword names
CLASSIC = "classic"  # argument tuple plus keyword dictionary


class Bound(collections.namedtuple("Bound", "values extra")):
    """Binding succeeded: `values` per parameter, `extra` the gathered `args`."""

    ok = True


class Refused(collections.namedtuple("Refused", "message line")):
    """Binding failed with TypeError `message`; `line` of the entry or None."""

    ok = False


class _Failure(Exception):
    def __init__(self, message, line):
        Exception.__init__(self, message)
        self.refused = Refused(message, line)


def _text(name):
    """The characters of a str or str subclass, as the module formats them."""
    return str.__str__(name)


def _same_name(keyword, parameter):
    return keyword is parameter or (
        isinstance(keyword, str) and str.__eq__(keyword, parameter) is True
    )


def _lookup(parameter, keywords):
    """Index of the keyword that fills `parameter`: identity first, then equality."""
    for index, (name, _) in enumerate(keywords):
        if name is parameter:
            return index
    for index, (name, _) in enumerate(keywords):
        if _same_name(name, parameter):
            return index
    return None


def _parameter_for(keyword, params):
    """Index of the parameter a keyword names (parameter names are distinct)."""
    for index, parameter in enumerate(params):
        if _same_name(keyword, parameter):
            return index
    return None


def _count_error(method, given):
    if method.variadic:
        qualifier, suffix = "at least", ""
    else:
        qualifier, suffix = "exactly", "s" if len(method.params) > 1 else ""
    return _Failure(
        "%s() takes %s %d positional argument%s (%d given)"
        % (method.name, qualifier, len(method.params), suffix, given),
        method.def_line,
    )


def _sweep(method, bound, keywords, filled):
    for name, value in keywords:
        index = _parameter_for(name, method.params)
        if index is not None and index >= filled:
            bound[index] = value
            continue
        if not isinstance(name, str):
            message = "%s() keywords must be strings" % method.name
        elif index is not None:
            message = "%s() got multiple values for keyword argument '%s'" % (
                method.name,
                _text(name),
            )
        else:
            message = "%s() got an unexpected keyword argument '%s'" % (
                method.name,
                _text(name),
            )
        raise _Failure(message, method.def_line)


def _bind_fixed(method, positional, keywords):
    n, size = len(positional), len(method.params)
    if not keywords:
        if n != size:
            raise _count_error(method, n)
        return Bound(tuple(positional), ())
    if n > size:
        raise _count_error(method, n)
    bound = list(positional) + [None] * (size - n)
    used = 0
    for index in range(n, size):
        found = _lookup(method.params[index], keywords)
        if found is None:
            raise _count_error(method, index)
        bound[index] = keywords[found][1]
        used += 1
    if used < len(keywords):
        _sweep(method, bound, keywords, n)
    return Bound(tuple(bound), ())


def _bind_variadic(method, positional, keywords):
    n = len(positional)
    extra = tuple(positional[1:])
    if not keywords:
        if n == 0:
            raise _count_error(method, 0)
        return Bound((positional[0],), extra)
    used = 0
    if n == 0:
        found = _lookup("self", keywords)
        if found is None:
            raise _count_error(method, 0)
        bound = [keywords[found][1]]
        used = 1
    else:
        bound = [positional[0]]
    if used < len(keywords):
        _sweep(method, bound, keywords, 1 if n else 0)
    return Bound(tuple(bound), extra)


def _bind_classic_one_parameter(method, positional, keywords):
    if keywords:
        raise _Failure("%s() takes no keyword arguments" % method.name, None)
    if len(positional) != 1:
        raise _Failure(
            "%s() takes exactly one argument (%d given)" % (method.name, len(positional)),
            None,
        )
    return Bound((positional[0],), ())


def bind(method, positional, keywords, form, fastcall):
    """Bind a call that reaches `method` in `form` (ARRAY or CLASSIC).

    `keywords` is a sequence of (name, value) pairs: the keyword names and
    their values for the array form, the dictionary's items in order for the
    classic form.  Returns a Bound or a Refused.
    """
    keywords = list(keywords)
    try:
        if form == CLASSIC and not fastcall and method.one_parameter:
            return _bind_classic_one_parameter(method, positional, keywords)
        if form == CLASSIC and fastcall:
            if any(not isinstance(name, str) for name, _ in keywords):
                return Refused("keywords must be strings", None)
        if method.variadic:
            return _bind_variadic(method, positional, keywords)
        return _bind_fixed(method, positional, keywords)
    except _Failure as failure:
        return failure.refused


# Ways of calling a method object from Python, and what each hands over.
CALL = "call"              # target(*positional, **keywords)
SLOT_CALL = "slot_call"    # type(m).__call__(m, *positional, **keywords)
VECTORCALL = "vectorcall"  # _testcapi.pyobject_vectorcall(target, args, names)


def reach(route, positional, keywords, fastcall):
    """What a call by `route` hands to the method object.

    `positional` includes the instance of a call through an instance;
    `keywords` are the (name, value) pairs of the call: the items of the
    dictionary for CALL and SLOT_CALL, the names and values passed for
    VECTORCALL.  Returns (form, keywords) for the method object, or a
    Refused when the interpreter rejects the call before it reaches it.
    """
    keywords = list(keywords)
    if not fastcall:
        return CLASSIC, keywords
    if route == SLOT_CALL:
        return CLASSIC, keywords
    if route == CALL and any(not isinstance(name, str) for name, _ in keywords):
        return Refused("keywords must be strings", None)
    return ARRAY, keywords


def expect(method, route, positional, keywords, fastcall):
    """Bound or Refused for a call of `method` made by `route`."""
    reached = reach(route, positional, keywords, fastcall)
    if isinstance(reached, Refused):
        return reached
    form, keywords = reached
    return bind(method, positional, keywords, form, fastcall)
