"""python3 -m t7 --version: the package's version and the library's."""

import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m t7", description="The T7 link from Python.")
    parser.add_argument("--version", action="store_true", help="the package's and libt7's versions")
    options = parser.parse_args(argv)
    try:
        import t7
    except ImportError as error:
        print(error, file=sys.stderr)
        return 1
    if options.version:
        print(f"t7 {t7.__version__} (libt7 {t7.library_version()})")
        return 0
    parser.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
