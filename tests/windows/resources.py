#!/usr/bin/python3
"""What Windows reads out of the program file before it runs a line of it: the manifest, the version shown in
Properties and the icon. One check per run, so that each shows as a test of its own:

    resources.py manifest|version|icon PROGRAM.exe VERSION
    resources.py footer PAGE.html VERSION

Runs Debian's Python, which is the one that sees Debian's python3-pefile."""

import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

failures = []


def fail(message):
    failures.append(message)


def resource(pe, type_id, name_id):
    """The data of resource (type, name) in its first language, or None."""
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            if name.id == name_id:
                entry = name.directory.entries[0].data.struct
                return pe.get_data(entry.OffsetToData, entry.Size)
    return None


def checkManifest(pe, version):
    data = resource(pe, RT_MANIFEST, 1)
    if data is None:
        return fail("no manifest (resource type 24, id 1)")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        # Windows refuses to start a program whose manifest does not parse.
        return fail(f"the manifest is not well-formed XML: {error}")
    ns = {
        "asm1": "urn:schemas-microsoft-com:asm.v1",
        "asm3": "urn:schemas-microsoft-com:asm.v3",
        "compat": "urn:schemas-microsoft-com:compatibility.v1",
        "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
        "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
    }
    level = root.findall("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel", ns)
    if [e.get("level") for e in level] != ["asInvoker"]:
        fail(f"requestedExecutionLevel: {[e.attrib for e in level]}, expected one, asInvoker")
    supported = [e.get("Id") for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", ns)]
    if "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" not in supported:
        fail(f"supportedOS: {supported}, Windows 10 and 11 missing")
    settings = "asm3:application/asm3:windowsSettings/"
    for path, expected in (("ws2016:longPathAware", "true"), ("ws2019:activeCodePage", "UTF-8")):
        found = [(e.text or "").strip() for e in root.findall(settings + path, ns)]
        if found != [expected]:
            fail(f"{path.split(':')[1]}: {found}, expected {expected}")
    identity = root.find("asm1:assemblyIdentity", ns)
    if identity is None or identity.get("version") != version + ".0":
        fail(f"assemblyIdentity version: {None if identity is None else identity.get('version')}")


def checkVersion(pe, version):
    numbers = [int(n) for n in version.split(".")] + [0]
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        return fail("no version resource")
    fixed = fixed[0]
    expected = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    for name in ("File", "Product"):
        got = (getattr(fixed, name + "VersionMS"), getattr(fixed, name + "VersionLS"))
        if got != expected:
            fail(f"numeric {name}Version: {got[0] >> 16},{got[0] & 0xFFFF},{got[1] >> 16},{got[1] & 0xFFFF}")
    tables, translations = {}, []
    for info in pe.FileInfo[0] if hasattr(pe, "FileInfo") else []:
        for table in getattr(info, "StringTable", []):
            tables[table.LangID.decode().lower()] = {k.decode(): v.decode("utf-8") for k, v in table.entries.items()}
        for var in getattr(info, "Var", []):
            translations += list(var.entry.values())
    title = "SORBELUNE \u2013 Analyse de sauvegarde"
    expectedStrings = {
        "CompanyName": "SORBELUNE",
        "FileDescription": title,
        "FileVersion": version,
        "InternalName": "analyse-sauvegarde.exe",
        "LegalCopyright": "\u00a9 SORBELUNE",
        "OriginalFilename": "analyse-sauvegarde.exe",
        "ProductName": title,
        "ProductVersion": version,
    }
    if list(tables) != ["040c04b0"]:
        fail(f"string tables: {list(tables)}, expected one, French in UTF-16 (040c04b0)")
    strings = tables.get("040c04b0", {})
    for key, value in expectedStrings.items():
        if strings.get(key) != value:
            fail(f"{key}: {strings.get(key)!r}, expected {value!r}")
    if translations != ["0x040c 0x04b0"]:
        fail(f"Translation: {translations}, expected French (0x40c) in code page 1200 (0x4b0)")


def checkIcon(pe, _version):
    group = resource(pe, RT_GROUP_ICON, 1)
    if group is None:
        return fail("no icon group (resource type 14, id 1)")
    _, kind, count = struct.unpack_from("<HHH", group)
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, length, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        size = width or 256
        sizes.append(size)
        image = resource(pe, RT_ICON, image_id)
        if image is None or len(image) != length:
            fail(f"{size} px: image {image_id} missing or not {length} bytes")
            continue
        if image.startswith(b"\x89PNG\r\n\x1a\n"):
            drawn = struct.unpack_from(">II", image, 16)
        else:  # a bitmap whose height counts the image and its mask
            w, h = struct.unpack_from("<ii", image, 4)
            drawn = (w, h // 2)
        if drawn != (size, size) or (height or 256) != size or bits != 32:
            fail(f"{size} px: the image is {drawn[0]}x{drawn[1]}, {bits} bits")
    if kind != 1 or sorted(sizes) != [16, 32, 48, 256]:
        fail(f"icon sizes: {sizes}, expected 16, 32, 48 and 256")


def checkFooter(page, version):
    major, minor = version.split(".")[:2]
    with open(page, encoding="utf-8") as file:
        text = file.read()
    if f"<footer>Version {major}.{minor} \u00b7" not in text:
        fail(f"the page's footer does not show version {major}.{minor}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    check, path, version = sys.argv[1:]
    if check == "footer":
        checkFooter(path, version)
    else:
        checks = {"manifest": checkManifest, "version": checkVersion, "icon": checkIcon}
        checks[check](pefile.PE(path), version)
    for message in failures:
        print(f"FAILED: {message}", file=sys.stderr)
    if not failures:
        print(f"{check}: as expected")
    sys.exit(1 if failures else 0)


main()
