"""What differs between the deliverables and their profiles, in one place.

Suites read every difference from here instead of testing the module name.
"""

from support import binding_model, deliverable

MODULE = deliverable.MODULE
NATIVE = deliverable.NATIVE
FASTCALL = deliverable.FASTCALL
CLASSIC = not FASTCALL
TARGET = deliverable.version_string()

# --- initialisation ---------------------------------------------------------

# The package lacks the engine attribute but sys.modules has
# "<package>.<native>": the fast-call profile uses that module.
SYS_MODULES_FALLBACK = FASTCALL

# Reading the engine attribute of the package raises something other than
# AttributeError: the fast-call profile replaces it with the ImportError
# "cannot import name <native>", the classic profile passes it on.
PACKAGE_READ_ERROR_BECOMES_IMPORT_ERROR = FASTCALL

# The line of the "init <module>" entry when the exec step fails before its
# name table is made (taking hold of the globals and builtins): none in the
# fast-call profile.
EARLY_EXEC_FAILURE_LINE = None if FASTCALL else 1

# A native engine module named after the module itself that the package may
# hold instead of the right one (corvane needs _pellory, never _corvane).
WRONG_NATIVE = "_" + MODULE if NATIVE != "_" + MODULE else None


def _fastcall_warning(runtime):
    return ("compile time Python version %s of module '%s' does not match "
            "runtime version %s" % (TARGET, MODULE, runtime))


def _classic_warning(runtime):
    return ("compiletime version %s of module '%s' does not match runtime "
            "version %s" % (TARGET, MODULE, runtime))


_version_warning = _fastcall_warning if FASTCALL else _classic_warning

# The Pythons of the module's other builds, in the deliverables' table.
OTHER_BUILDS = [row.python for row in deliverable.DELIVERABLES.values()
                if row.module == MODULE and row.key != deliverable.KEY]


def refusal(runtime):
    """How an import under Python `runtime` (X.Y), not the target, ends:
    (the RuntimeWarning's text, the ImportError's text that follows it)."""
    if runtime in OTHER_BUILDS:
        advice = "use the %s built for Python %s" % (MODULE, runtime)
    elif OTHER_BUILDS:
        advice = "use Python %s, or Python %s with the %s built for it" % (
            TARGET, " or ".join(OTHER_BUILDS), MODULE)
    else:
        advice = "run it under Python %s" % TARGET
    return (_version_warning(runtime),
            "%s is built for Python %s and cannot run under Python %s: %s"
            % (MODULE, TARGET, runtime, advice))

# A method's code object that cannot be made during initialisation: the
# deliverables with this switch (corvane) report the failure at that
# method's def line, the others at line 1.
CODE_ERRORS_AT_DEF_LINE = "CODE_ERRORS_AT_DEF_LINE" in deliverable.ROW.switches

# --- method objects and binding ---------------------------------------------

# The seven one-parameter methods of the classic profile are checked by the
# method object itself: "takes no keyword arguments" / "takes exactly one
# argument (N given)", with no traceback entry of the module.
CLASSIC_ONE_ARG_BINDING = CLASSIC

# A keyword name that is not a string, in a call that hands the method object
# an argument tuple and a keyword dict: (message, whether the entry of
# SetSensitivity at its def line is added).  The fast-call profile rejects it
# while converting the dict; the classic one lets it reach the keyword sweep.
NON_STRING_KEY_IN_DICT_CALL = (
    ("keywords must be strings", False) if FASTCALL
    else ("SetSensitivity() keywords must be strings", True))

# Attributes of the method objects that only one profile has.
METHOD_HAS_SELF = CLASSIC            # __self__, reading None
METHOD_HAS_IS_COROUTINE = FASTCALL   # _is_coroutine, reading False
DEFAULTS_SETTERS_WARN = FASTCALL     # RuntimeWarning of the defaults setters

# A code object's co_varnames is the very tuple it was made with.
VARNAMES_TUPLE_KEPT = deliverable.PYTHON_VERSION < (3, 11)

# The seven one-parameter methods' co_varnames: one tuple that all seven
# share in the fast-call profile, a tuple of its own for each in the classic
# one.
ONE_PARAMETER_METHODS_SHARE_VARNAMES = FASTCALL


def varnames_sharing_problems(Detect):
    """[] when the one-parameter methods of `Detect` share their co_varnames
    as the profile has it; else what is wrong.  None where the interpreter
    hides the sharing: from 3.11 on a code object keeps its own table of
    local names instead of the tuple it was made with, and co_varnames is
    made from that table, anew at every read (3.11) or once per code object
    (3.12 on)."""
    if not VARNAMES_TUPLE_KEPT:
        return None
    codes = [Detect.__dict__[method.name].__code__
             for method in binding_model.METHODS.values() if method.one_parameter]
    tuples = [code.co_varnames for code in codes]
    distinct = len(set(id(names) for names in tuples))
    wanted = 1 if ONE_PARAMETER_METHODS_SHARE_VARNAMES else len(tuples)
    if distinct == wanted:
        return []
    return ["the %d one-parameter methods have %d co_varnames tuples, not %d"
            % (len(tuples), distinct, wanted)]


# The function type of the method objects.
FUNCTION_TYPE_SUBCLASSABLE = FASTCALL
# The type's __module__: "builtins" when its name has no module part; None
# for the fast-call profile, whose name carries a module part of its own.
FUNCTION_TYPE_MODULE = None if FASTCALL else "builtins"

# m.__get__(None, Detect) on the namespace object: corvane gives the method
# object itself, the others a bound method whose __self__ is None.
GET_NONE_GIVES_FUNCTION = "GET_NONE_GIVES_FUNCTION" in deliverable.ROW.switches

# --- recursion ----------------------------------------------------------------

# The interpreter counts the calls of C code apart from Python frames (3.12
# on), with a limit of its own that sys.setrecursionlimit leaves alone.
SEPARATE_C_RECURSION_COUNT = deliverable.PYTHON_VERSION >= (3, 12)

# --- code objects -------------------------------------------------------------

# A function made from a method's __code__ (empty bytecode) and called: the
# interpreter raises SystemError "unknown opcode" before 3.11; from 3.11 on
# it runs whatever follows the empty bytecode in memory, a crash or any error.
EMPTY_CODE_RAISES_SYSTEM_ERROR = deliverable.PYTHON_VERSION < (3, 11)

# The methods' co_stacksize: the code objects are made with 0, which the
# interpreter's constructor raises to 1 from 3.13 on, as it does for any
# code object.
CODE_STACKSIZE = 1 if deliverable.PYTHON_VERSION >= (3, 13) else 0

# --- traceback printers -------------------------------------------------------

# The interpreter's own printer of an uncaught exception looks for a source
# file of the entry's name on sys.path too.  From 3.13 on that printer is the
# traceback module's, which reads only the working directory's file.
UNCAUGHT_PRINTER_SEARCHES_SYS_PATH = deliverable.PYTHON_VERSION < (3, 13)
