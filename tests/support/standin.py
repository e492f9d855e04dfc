"""A recording stand-in for the native engine module.

`engine_source()` gives the Python source of a module that has every engine
function the proxy reaches.  Each function appends
`(function_name, args_tuple, kwargs_dict)` to the module list `calls` and
returns a fresh sentinel, which it also leaves in `last_result`.
`new_KestrikDetect` returns a fresh `Handle`, and `KestrikDetect_swiginit`
stores the handle on the proxy (`self.this`) before returning its sentinel.
"""

METHODS = (
    "Reset", "RunDetection", "SetSensitivity", "SetHighSensitivity",
    "GetSensitivity", "SetAudioGain", "UpdateModel", "NumHotwords",
    "ApplyFrontend", "SampleRate", "NumChannels", "BitsPerSample",
)

LIFECYCLE_FUNCTIONS = (
    "new_KestrikDetect", "delete_KestrikDetect",
    "KestrikDetect_swiginit", "KestrikDetect_swigregister",
)

ENGINE_FUNCTIONS = LIFECYCLE_FUNCTIONS + tuple(
    "KestrikDetect_" + method for method in METHODS)

_TEMPLATE = '''\
"""Recording stand-in engine."""

calls = []
last_result = None


class Sentinel(object):
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "<result of %%s at %%#x>" %% (self.name, id(self))


class Handle(Sentinel):
    pass


def reset():
    global last_result
    del calls[:]
    last_result = None


def _engine_function(name, raises, make_result, attach):
    def function(*args, **kwargs):
        global last_result
        calls.append((name, args, kwargs))
        if raises:
            raise RuntimeError(name + " failed")
        if attach:
            args[0].this = args[1]
        last_result = make_result(name)
        return last_result
    function.__name__ = function.__qualname__ = name
    return function


for _name in %(present)r:
    globals()[_name] = _engine_function(
        _name, _name in %(raising)r,
        Handle if _name == "new_KestrikDetect" else Sentinel,
        _name == "KestrikDetect_swiginit")
del _name

%(extra)s
'''


def engine_source(missing=(), raising=(), extra=""):
    """Source of a stand-in engine without the functions in `missing` and
    whose functions in `raising` raise RuntimeError("<name> failed")."""
    unknown = set(missing) | set(raising)
    unknown.difference_update(ENGINE_FUNCTIONS)
    if unknown:
        raise ValueError("not engine functions: %s" % sorted(unknown))
    present = tuple(name for name in ENGINE_FUNCTIONS if name not in missing)
    return _TEMPLATE % {"present": present, "raising": tuple(raising),
                        "extra": extra}
