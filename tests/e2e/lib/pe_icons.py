#!/usr/bin/env python3
"""Lists the icon groups a Windows program file carries, as Explorer finds them:
one line per group icon resource, its name (or #id) then the sizes of its
images in pixels and their bits per pixel, e.g. "GLFW_ICON 16x32 24x32 256x32".

    pe_icons.py PROGRAM.exe
"""
import struct
import sys

RT_GROUP_ICON = 14


def main(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            _, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rva - vaddr + raw
        raise ValueError(f"RVA {rva:#x} in no section")

    base = offset_of(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            if name & 0x80000000:
                length = struct.unpack_from("<H", data, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                name = data[start:start + 2 * length].decode("utf-16-le")
            else:
                name = f"#{name}"
            yield name, target

    for kind, types in entries(0):
        if kind != f"#{RT_GROUP_ICON}":
            continue
        for name, languages in entries(types & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva = struct.unpack_from("<I", data, base + leaf)[0]
                group = offset_of(rva)
                count = struct.unpack_from("<H", data, group + 4)[0]
                sizes = []
                for i in range(count):
                    w, _, _, _, _, bits = struct.unpack_from("<BBBBHH", data, group + 6 + 14 * i)
                    sizes.append(f"{w or 256}x{bits}")
                print(name, *sizes)


if __name__ == "__main__":
    main(sys.argv[1])
