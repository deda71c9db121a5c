"""Takes one frame, saves its temperature map as .npy and prints the hottest spot.

Run it in the folder of libircam.so (ircam.dll) with the camera's calibration
files beside it:

    python3 hottest_spot.py --camera 192.168.1.166 --library ./libircam.so --out map.npy
"""

import argparse
import sys

import numpy as np

import ircam


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--camera", default=ircam.DEFAULT_ADDRESS, help="camera address")
    parser.add_argument("--library", default=None,
                        help="path of libircam.so / ircam.dll (default: IRCAM_LIBRARY, the installed library, "
                             "or one beside the package)")
    parser.add_argument("--out", default="temperature.npy", help="file for the temperature map")
    parser.add_argument("--frames", type=int, default=5, help="frames to take; the last one is used")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for each frame")
    args = parser.parse_args(argv)

    try:
        with ircam.Camera(address=args.camera, library=args.library, timeout=args.timeout) as cam:
            frame = cam.frames(args.frames)[-1]
            celsius = cam.temperature_map(frame)
    except (ircam.IrcamError, ircam.LibraryError) as error:
        print(f"hottest_spot: {error}", file=sys.stderr)
        return 1

    np.save(args.out, celsius)
    row, column = np.unravel_index(np.nanargmax(celsius), celsius.shape)
    print(f"saved {args.out}: {celsius.shape[1]} x {celsius.shape[0]} temperatures, "
          f"{np.nanmin(celsius):.1f} to {np.nanmax(celsius):.1f} C")
    print(f"hottest spot: {celsius[row, column]:.1f} C at x={column}, y={row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
