"""The no-op engine with its one-object method functions bound to the
built-in `id`, the engine function of the reference measurement (3.11:
direct call about 390 instructions, SWIG's proxy about 725).

Copied into the package under the native engine module's name, beside the
no-op engine built as `_noop_engine`.  Written for every target interpreter.
"""

from ._noop_engine import *  # noqa: F401,F403 (the engine's whole surface)

KestrikDetect_Reset = id
KestrikDetect_GetSensitivity = id
KestrikDetect_UpdateModel = id
KestrikDetect_NumHotwords = id
KestrikDetect_SampleRate = id
KestrikDetect_NumChannels = id
KestrikDetect_BitsPerSample = id
