"""Command line of the viewer: python -m quorix_engine.view --help"""

import argparse
import logging
import pathlib
import sys

from quorix_engine.demo import SCENES
from quorix_engine.demo.__main__ import default_out, parse_size, positive

from .wire import FORMATS


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must lie between 0 and 65535")
    return value


def build_parser():
    p = argparse.ArgumentParser(
        prog="python -m quorix_engine.view",
        description="Runs a scene of the demo and shows it live in a browser.")
    p.add_argument("--scene", default="dam_break", choices=SCENES, help="scene to start with (default: dam_break)")
    p.add_argument("--size", type=parse_size, default=(1280, 720), metavar="WxH",
                   help="image size in pixels (default: 1280x720)")
    p.add_argument("--count", type=positive, help="particles or bodies of the first scene (default: the scene's own)")
    p.add_argument("--port", type=port_number, default=8000,
                   help="port to listen on; 0 picks a free one (default: 8000)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1, this machine only)")
    p.add_argument("--transport", choices=FORMATS, default="rgb",
                   help="how frames travel to the page: raw RGB (default), or JPEG, PNG or WebP images")
    p.add_argument("--checkpoints", type=pathlib.Path, default=None, metavar="DIR",
                   help="folder of the checkpoints the page saves and loads (default: out/viewer_checkpoints "
                        "in the repository, else in the current folder)")
    p.add_argument("--allow-origin", action="append", default=[], metavar="URL",
                   help="another origin whose pages may connect (repeatable), e.g. http://viewer.example:8000")
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        from .server import Viewer, is_loopback, serve
    except ImportError as error:
        print(f"error: the viewer needs aiohttp ({error}); install it with: pip install 'quorix_engine[view]'",
              file=sys.stderr)
        return 1
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s", stream=sys.stderr)
    if not is_loopback(args.host):
        print(f"warning: listening on {args.host}, not on this machine only: anyone who can reach this port "
              "can watch and drive the run (there is no password)", file=sys.stderr)
    try:
        folder = args.checkpoints if args.checkpoints is not None else default_out() / "viewer_checkpoints"
        viewer = Viewer(args.scene, args.size, args.count, args.host, args.transport, args.allow_origin, folder)
    except ValueError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    try:
        serve(viewer, args.host, args.port,
              on_ready=lambda url: print(f"quorix_engine viewer: {args.scene} at {url}", flush=True))
    except (RuntimeError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
