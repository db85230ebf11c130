"""Prints the folder, relative to PREFIX, that this interpreter imports
packages from when they are installed under PREFIX:

    python3 install_dir.py PREFIX

Each of the interpreter's install schemes (sysconfig) gives a folder: the
first whose folder is directly under PREFIX/lib and on the interpreter's
own search path (site) is taken. The default scheme comes first (Debian's
posix_local: /usr/local/lib/python3.X/dist-packages), then the user's
(~/.local/lib/python3.X/site-packages, or under PYTHONUSERBASE), then the
others (Debian's deb_system: /usr/lib/python3/dist-packages). A prefix the
interpreter does not look in gets the folder of the plain posix_prefix
scheme there, which PYTHONPATH can then name."""
import os
import site
import sys
import sysconfig


def searched_folders():
    folders = list(site.getsitepackages())
    if site.ENABLE_USER_SITE is not False:
        folders.append(site.getusersitepackages())
    return {os.path.realpath(folder) for folder in folders}


def schemes():
    # Python 3.10 names the default and the user's scheme; 3.8 and 3.9 have
    # only the plain names.
    default = sysconfig.get_default_scheme() if hasattr(sysconfig, "get_default_scheme") else os.name + "_prefix"
    user = sysconfig.get_preferred_scheme("user") if hasattr(sysconfig, "get_preferred_scheme") else os.name + "_user"
    return [default, user] + [name for name in sysconfig.get_scheme_names() if name not in (default, user)]


def package_folder(prefix):
    prefix = os.path.realpath(prefix)
    searched = searched_folders()
    for scheme in schemes():
        try:
            folder = os.path.realpath(sysconfig.get_path("platlib", scheme))
        except KeyError:
            continue
        relative = os.path.relpath(folder, prefix)
        if folder in searched and relative.split(os.sep)[0] == "lib":
            return relative
    plain = sysconfig.get_path("platlib", os.name + "_prefix", {"base": prefix, "platbase": prefix})
    return os.path.relpath(plain, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} PREFIX")
    print(package_folder(sys.argv[1]))
