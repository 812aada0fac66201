#!/usr/bin/env python3
"""Lists the icon groups a Windows program file carries, as Explorer finds them:
one line per group icon resource, its name (or #id) then the sizes of its
images in pixels and their bits per pixel, e.g. "GLFW_ICON 16x32 24x32 256x32".
With --version, its version resource as Properties > Details shows it instead:
"FileVersion a.b.c.d" and "ProductVersion a.b.c.d" from the fixed part, then
one "Name=value" line per string (CompanyName=Corvella, ...).

    pe_icons.py [--version] PROGRAM.exe
"""
import struct
import sys

RT_GROUP_ICON = 14
RT_VERSION = 16


def version_lines(block):
    """The fixed versions and the strings of a VS_VERSIONINFO block."""
    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = block.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        children, child = [], (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(child)
            child = (child + struct.unpack_from("<H", block, child)[0] + 3) & ~3
        return key, block[value_at:value_at + value_size], children

    _, fixed, children = node(0)
    ms, ls, pms, pls = struct.unpack_from("<4I", fixed, 8)
    out = [f"FileVersion {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}",
           f"ProductVersion {pms >> 16}.{pms & 0xFFFF}.{pls >> 16}.{pls & 0xFFFF}"]
    for child in children:
        key, _, tables = node(child)
        if key != "StringFileInfo":
            continue
        for table in tables:
            for string in node(table)[2]:
                name, value, _ = node(string)
                out.append(f"{name}={value.decode('utf-16-le').rstrip(chr(0))}")
    return out


def main(path, version=False):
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
        if version and kind == f"#{RT_VERSION}":
            for _, languages in entries(types & 0x7FFFFFFF):
                for _, leaf in entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", data, base + leaf)
                    print("\n".join(version_lines(data[offset_of(rva):offset_of(rva) + size])))
            continue
        if version or kind != f"#{RT_GROUP_ICON}":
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
    if sys.argv[1] == "--version":
        main(sys.argv[2], version=True)
    else:
        main(sys.argv[1])
