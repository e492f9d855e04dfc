"""Temporary packages holding the module under test beside an engine."""

import os
import shutil

from support import deliverable, standin


def make_package(root, engine_src=None, name="pkg", native=None,
                 with_module=True, extra_files=None):
    """Lay out `root/<name>/` and return its path.

    The package gets an empty `__init__.py`, a copy of the library as
    `<MODULE>.so` (unless `with_module` is false) and the stand-in engine
    as `<native>.py` (`engine_src` None: the default stand-in; False: no
    engine).  `extra_files` maps file names inside the package to their
    text and may replace `__init__.py`.
    """
    if native is None:
        native = deliverable.NATIVE
    package_dir = os.path.join(root, name)
    os.makedirs(package_dir)
    files = {"__init__.py": ""}
    if engine_src is not False:
        files[native + ".py"] = (standin.engine_source()
                                 if engine_src is None else engine_src)
    files.update(extra_files or {})
    for file_name, text in files.items():
        path = os.path.join(package_dir, file_name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "w") as handle:
            handle.write(text)
    if with_module:
        shutil.copyfile(deliverable.LIBRARY,
                        os.path.join(package_dir, deliverable.MODULE + ".so"))
    return package_dir
