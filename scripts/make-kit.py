#!/usr/bin/env python3
"""Builds the integration kit, build/dist/DiskSmart/, from the built images.

    make-kit.py --source ROOT --images build/efi [--images-aa64 build/efi-aa64] --depex TOOL
                --out build/dist/DiskSmart

The kit is what a platform integrator copies into an EDK II tree: a package
declaration (DiskSmart.dec), the public headers under Include/Protocol/, one
binary-module folder per driver (INF, image, dependency expression, UI name;
the AArch64 image, when there are AArch64 images, in the folder's AARCH64/),
the INF lines for the platform's FDF and the FDF rule they name, and
INTEGRATION.md.

Every GUID the kit states is read from the C headers the images are built
with (GUID_SOURCES below), so the kit cannot say something the code does not;
the dependency expressions are compiled by tools/depex. The output folder is
made anew on every run and depends on nothing but the inputs.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# --------------------------------------------------------------------------
# Identifiers of the kit itself (fixed; never regenerate them).

# The architectures of the kit's binaries: EDK II's name, the PE machine
# their images must have, and the folder of the image in a module's folder.
ARCHES = [("X64", 0x8664, ""), ("AARCH64", 0xAA64, "AARCH64/")]

PACKAGE_NAME = "DiskSmart"
PACKAGE_GUID = "138098BC-DCC1-44CC-9AC8-71D49B11E618"
PACKAGE_VERSION = "1.0"
VERSION_STRING = "1.0"
# Version numbers of the EDK II file formats the kit's files follow (1.27).
INF_VERSION = "0x0001001B"
DEC_SPECIFICATION = "0x0001001B"
# Token space of the kit's patchable values. No code refers to it by GUID, so
# it lives here rather than in a header.
TOKEN_SPACE_NAME = "gDiskSmartTokenSpaceGuid"
TOKEN_SPACE_GUID = "E2C03117-54A9-4BB8-958E-B7D8680FAA43"
# The FDF rule the kit's INF lines name (RuleOverride): EDK II's GenFds would
# otherwise look for the platform's DXE_DRIVER.BINARY rule, which most FDFs
# lack and the others may define in a way of their own.
RULE_NAME = "DISKSMART"

# --------------------------------------------------------------------------
# GUIDs and where the code defines them: (kit name, header, C symbol). The
# symbol is a `#define SYMBOL {...}` or an `EFI_GUID SYMBOL = {...}`.

GUID_SOURCES = [
    # Declared by the kit's package.
    ("gDiskSmartHooksProtocolGuid", "include/DiskSmartHooks.h", "DISK_SMART_HOOKS_PROTOCOL_GUID"),
    ("gDiskSmartProtocolGuid", "include/DiskSmartProtocol.h", "DISK_SMART_PROTOCOL_GUID"),
    ("gDiskSmartReadyNotifyProtocolGuid", "include/DiskSmartPlatform.h", "DISK_SMART_READY_NOTIFY_PROTOCOL_GUID"),
    ("gDiskSmartBootMessageProtocolGuid", "include/DiskSmartPlatform.h", "DISK_SMART_BOOT_MESSAGE_PROTOCOL_GUID"),
    ("gDiskSmartNvmeScanExcludeProtocolGuid", "include/DiskSmartPlatform.h",
     "DISK_SMART_NVME_SCAN_EXCLUDE_PROTOCOL_GUID"),
    ("gDiskSmartSetupVariableGuid", "include/DiskSmartPlatform.h", "DISK_SMART_SETUP_VARIABLE_GUID"),
    ("gDiskSmartBridgeVariableGuid", "include/DiskSmartPlatform.h", "DISK_SMART_BRIDGE_VARIABLE_GUID"),
    ("gDiskSmartReportVariableGuid", "include/DiskSmartPlatform.h", "DISK_SMART_REPORT_VARIABLE_GUID"),
    # Standard UEFI and PI GUIDs (declared by MdePkg) the expressions name.
    ("gEfiHiiDatabaseProtocolGuid", "uefi/hii.h", "EFI_HII_DATABASE_PROTOCOL_GUID"),
    ("gEfiHiiStringProtocolGuid", "uefi/hii.h", "EFI_HII_STRING_PROTOCOL_GUID"),
    ("gEfiVariableArchProtocolGuid", "uefi/arch_protocols.h", "EFI_VARIABLE_ARCH_PROTOCOL_GUID"),
    ("gEfiVariableWriteArchProtocolGuid", "uefi/arch_protocols.h", "EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID"),
    ("gEfiStatusCodeRuntimeProtocolGuid", "uefi/status_code.h", "EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID"),
    # and the guide names.
    ("gEfiDriverHealthProtocolGuid", "uefi/driver_health.h", "EFI_DRIVER_HEALTH_PROTOCOL_GUID"),
    ("gEfiComponentName2ProtocolGuid", "uefi/driver_health.h", "EFI_COMPONENT_NAME2_PROTOCOL_GUID"),
]

# The package declaration: [Guids] and [Protocols], each with what it is.
DEC_GUIDS = [
    ("gDiskSmartSetupVariableGuid",
     'Vendor GUID of the platform\'s "Setup" variable; byte 4501 = 0 switches the check off.'),
    ("gDiskSmartBridgeVariableGuid",
     'Vendor GUID of the bridge\'s "DiskSmartBridgeNvme" variable (one byte; 0 leaves NVMe to the driver\'s scan).'),
    ("gDiskSmartReportVariableGuid",
     'Vendor GUID of the "DiskSmartReport" variable: what the boot-time check found, for the OS (DiskSmartPlatform.h).'),
    (TOKEN_SPACE_NAME, "Token space of the package's patchable values."),
]
DEC_PROTOCOLS = [
    ("gDiskSmartHooksProtocolGuid",
     "DISK_SMART_HOOKS_PROTOCOL: installed by DiskSmartDxe, called by disk bus drivers (DiskSmartHooks.h)."),
    ("gDiskSmartProtocolGuid",
     "DISK_SMART_PROTOCOL: one per disk handed over, installed by DiskSmartDxe (DiskSmartProtocol.h)."),
    ("gDiskSmartReadyNotifyProtocolGuid",
     "READY_NOTIFY_PROTOCOL: installed by the platform once consoles and disk controllers are connected "
     "(DiskSmartPlatform.h)."),
    ("gDiskSmartBootMessageProtocolGuid",
     "BOOT_MESSAGE_PROTOCOL: the platform's boot-screen text service (DiskSmartPlatform.h)."),
    ("gDiskSmartNvmeScanExcludeProtocolGuid",
     "NVME_SCAN_EXCLUDE_PROTOCOL: marker on an NVMe pass-thru handle that the driver's own scan skips."),
]
# [PcdsPatchableInModule]: (token space.name, default, type, token, what).
DEC_PCDS = [
    (TOKEN_SPACE_NAME + ".PcdDiskSmartF1Timeout", "0", "UINT32", "0x00000001",
     "The warning's F1 wait in seconds; 0 waits for F1."),
    (TOKEN_SPACE_NAME + ".PcdDiskSmartConnectStorage", "1", "UINT32", "0x00000002",
     "DiskSmartPlatformDxe: 1 connects every PCI mass-storage controller at the first ready-to-boot signal, "
     "before READY_NOTIFY_PROTOCOL; 0 leaves them as the boot manager connected them."),
    (TOKEN_SPACE_NAME + ".PcdDiskSmartDriverHealth", "1", "UINT32", "0x00000003",
     "1 installs EFI_DRIVER_HEALTH_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL on DiskSmartDxe's image handle "
     "(the boot manager's messages and the Driver Health Manager page); 0 leaves them out."),
]

# The patchable values of the modules: (module, PCD name, the image's 32-bit
# global that holds it). scripts/f1-timeout.py finds a global's place.
PATCH_PCDS = [
    ("DiskSmartDxe", "PcdDiskSmartF1Timeout", "gDiskSmartF1Timeout"),
    ("DiskSmartDxe", "PcdDiskSmartDriverHealth", "gDiskSmartDriverHealth"),
    ("DiskSmartPlatformDxe", "PcdDiskSmartConnectStorage", "gDiskSmartConnectStorage"),
]

# --------------------------------------------------------------------------
# The modules. Each dependency expression is what the entry point needs
# before it can do its work; "why" goes into the INF as comments, one entry
# per term and one for what was left out on purpose.

MODULES = [
    {
        "name": "DiskSmartDxe",
        "file_guid": "A13BFF51-F42E-40F8-8DD4-7970DC12949B",
        "summary": "DiskSmartDxe: S.M.A.R.T. health check of the boot disks, DISK_SMART_HOOKS_PROTOCOL "
                   "for disk bus drivers and DISK_SMART_PROTOCOL on every disk.",
        "depex": "gEfiHiiDatabaseProtocolGuid AND gEfiHiiStringProtocolGuid",
        "why": [
            ("gEfiHiiDatabaseProtocolGuid",
             "The entry point registers the image's string package with the HII database "
             "(NewPackageList); without it the entry point fails and the image is unloaded."),
            ("gEfiHiiStringProtocolGuid",
             "Located once, by the entry point, and kept: started without it, every later string "
             "lookup finds nothing and the warning screen has no text. The HII database driver "
             "installs both protocols together, so this term delays nothing."),
            ("not needed",
             "Variable services: the \"Setup\" and \"PlatformLang\" variables are read when a drive is "
             "checked or a warning is shown, from a bus driver's call or the READY_NOTIFY_PROTOCOL "
             "notification (during BDS, when every architectural protocol is in place), never at "
             "start-up. EFI_STATUS_CODE_RUNTIME_PROTOCOL is looked up at the "
             "first failure report, BOOT_MESSAGE_PROTOCOL at every warning; READY_NOTIFY_PROTOCOL and "
             "NVMe pass-thru instances are waited for by protocol notification."),
        ],
        "produces": ["gDiskSmartHooksProtocolGuid", "gDiskSmartProtocolGuid", "gEfiDriverHealthProtocolGuid",
                     "gEfiComponentName2ProtocolGuid"],
        "consumes": [
            ("gEfiHiiDatabaseProtocolGuid", "CONSUMES"),
            ("gEfiHiiStringProtocolGuid", "CONSUMES"),
            ("gEfiHiiPackageListProtocolGuid", "CONSUMES"),
            ("gEfiStatusCodeRuntimeProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gEfiNvmExpressPassThruProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gDiskSmartBootMessageProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gDiskSmartReadyNotifyProtocolGuid", "NOTIFY"),
            ("gDiskSmartNvmeScanExcludeProtocolGuid", "SOMETIMES_CONSUMES"),
        ],
        "guids": [
            ("gDiskSmartSetupVariableGuid", 'SOMETIMES_CONSUMES ## Variable:L"Setup"'),
            ("gEfiGlobalVariableGuid", 'SOMETIMES_CONSUMES ## Variable:L"PlatformLang"'),
        ],
    },
    {
        "name": "DiskSmartBridgeDxe",
        "file_guid": "A1708A24-A29D-4BDD-9AB1-EEE0BA637F83",
        "summary": "DiskSmartBridgeDxe: hands the disks of standard ATA and NVMe pass-thru drivers to "
                   "DiskSmartDxe's hooks, for platforms whose disk bus drivers do not call them.",
        "depex": "gDiskSmartHooksProtocolGuid AND gEfiVariableArchProtocolGuid",
        "why": [
            ("gDiskSmartHooksProtocolGuid",
             "Everything the bridge does goes through DiskSmartDxe's hooks. Dispatched after them, it "
             "finds them in its entry point and hands over from there; where DiskSmartDxe did not "
             "start, the bridge is not started either."),
            ("gEfiVariableArchProtocolGuid",
             "The hand-over reads the \"DiskSmartBridgeNvme\" variable (GetVariable), which with the "
             "hooks present can happen inside the entry point; without read access the read fails "
             "and a setting of 0 would be ignored."),
            ("not needed",
             "ATA and NVMe pass-thru instances: they appear while BDS connects the controllers, "
             "and the bridge takes them as they come."),
        ],
        "produces": ["gDiskSmartNvmeScanExcludeProtocolGuid"],
        "consumes": [
            ("gDiskSmartHooksProtocolGuid", "CONSUMES"),
            ("gEfiVariableArchProtocolGuid", "CONSUMES"),
            ("gEfiAtaPassThruProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gEfiNvmExpressPassThruProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gEfiBlockIoProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gEfiDevicePathProtocolGuid", "SOMETIMES_CONSUMES"),
            ("gEfiLoadedImageProtocolGuid", "CONSUMES"),
        ],
        "guids": [
            ("gDiskSmartBridgeVariableGuid", 'SOMETIMES_CONSUMES ## Variable:L"DiskSmartBridgeNvme"'),
        ],
    },
    {
        "name": "DiskSmartPlatformDxe",
        "file_guid": "32F7F2CB-F69C-41FD-B9BD-A232489F9CC5",
        "optional": True,
        "summary": "DiskSmartPlatformDxe: the reference platform part for OVMF-like platforms, which lack "
                   "it: BOOT_MESSAGE_PROTOCOL from its start; at the first ready-to-boot signal every PCI "
                   "mass-storage controller connected (PcdDiskSmartConnectStorage), then READY_NOTIFY_PROTOCOL. "
                   "A platform that provides these itself leaves this module out.",
        "depex": "TRUE",
        "why": [
            ("TRUE",
             "The entry point uses boot services alone: it installs BOOT_MESSAGE_PROTOCOL and "
             "creates the ready-to-boot event on which it connects the storage controllers and installs "
             "READY_NOTIFY_PROTOCOL. It writes no \"Setup\" variable (a missing one reads as on), so it "
             "needs no variable services; the PCI I/O instances it connects are looked up at ready-to-boot."),
        ],
        "produces": ["gDiskSmartBootMessageProtocolGuid", "gDiskSmartReadyNotifyProtocolGuid"],
        "consumes": [
            ("gEfiPciIoProtocolGuid", "SOMETIMES_CONSUMES"),
        ],
        "guids": [],
    },
]


def patch_pcd_lines(module, image_path):
    """[PatchPcd] entries of a module's INF: "TokenSpace.Name|Value|Offset".

    Each value (PATCH_PCDS) is a 32-bit global of the image: DiskSmartDxe's
    F1 time-out gDiskSmartF1Timeout, DiskSmartPlatformDxe's
    gDiskSmartConnectStorage. Its file offset in the image, and the value the
    file holds there, come from scripts/f1-timeout.py (which reads the link
    map written beside the image). A module with none gets no section.
    """
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "f1-timeout.py")
    lines = []
    for name, pcd, symbol in PATCH_PCDS:
        if name != module["name"]:
            continue
        answers = []
        for command in ("offset", "get"):
            result = subprocess.run([sys.executable, tool, "--symbol", symbol, command, image_path],
                                    stdout=subprocess.PIPE, text=True)
            if result.returncode != 0:
                fail("the place of %s in %s is not known" % (symbol, image_path))
            answers.append(result.stdout.strip())
        offset, value = answers
        lines.append("%s.%s|0x%X|%s" % (TOKEN_SPACE_NAME, pcd, int(value), offset))
    return lines


# --------------------------------------------------------------------------

def pe_machine(image):
    """The COFF machine of a PE image, or None."""
    if image[:2] != b"MZ" or len(image) < 0x40:
        return None
    at = int.from_bytes(image[0x3C:0x40], "little")
    if image[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(image[at + 4:at + 6], "little")


def fail(message):
    print("make-kit: " + message, file=sys.stderr)
    sys.exit(1)


def read_guid(root, header, symbol):
    """The GUID `symbol` defines in `header`, in registry form."""
    path = os.path.join(root, header)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Forms: `#define gX {...}`, `EFI_GUID gX = {...}`, and the driver's `DISKSMART_GUID(X, {...})`.
    bare = symbol[1:] if symbol.startswith("g") else symbol
    pattern = (r"(?:#define\s+" + re.escape(symbol) + r"|EFI_GUID\s+" + re.escape(symbol) + r"\s*="
               r"|DISKSMART_GUID\(\s*" + re.escape(bare) + r"\s*,)"
               r"[\s\\]*\{([^{}]*)\{([^{}]*)\}\s*\}")
    match = re.search(pattern, text)
    if not match:
        fail("%s: no GUID definition of %s" % (header, symbol))
    head = [int(v, 16) for v in re.findall(r"0[xX][0-9A-Fa-f]+", match.group(1))]
    tail = [int(v, 16) for v in re.findall(r"0[xX][0-9A-Fa-f]+", match.group(2))]
    if len(head) != 3 or len(tail) != 8:
        fail("%s: %s is not a GUID of 3 + 8 fields" % (header, symbol))
    return "%08X-%04X-%04X-%02X%02X-%s" % (head[0], head[1], head[2], tail[0], tail[1],
                                          "".join("%02X" % b for b in tail[2:]))


def c_guid(registry):
    """Registry form to the EDK II C-structure form of a .dec."""
    h = registry.replace("-", "")
    d4 = ", ".join("0x" + h[16 + 2 * i:18 + 2 * i] for i in range(8))
    return "{ 0x%s, 0x%s, 0x%s, { %s }}" % (h[0:8], h[8:12], h[12:16], d4)


def comment_block(text, width=96, prefix="#  "):
    """Wraps text into comment lines."""
    lines, line = [], ""
    for word in text.split():
        if line and len(prefix) + len(line) + 1 + len(word) > width:
            lines.append(prefix + line)
            line = word
        else:
            line = word if not line else line + " " + word
    if line:
        lines.append(prefix + line)
    return lines


def write(path, text, binary=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if binary:
        with open(path, "wb") as f:
            f.write(text)
    else:
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


def make_dec(guids):
    out = ["## @file", "#  %s: declarations of the DiskSmartDxe integration kit." % PACKAGE_NAME, "#"]
    out += comment_block("Protocols and variables of DiskSmartDxe, its hooks bridge and the platform "
                         "part they expect; the headers are under Include/Protocol/.")
    out += ["##", "", "[Defines]",
            "  DEC_SPECIFICATION = " + DEC_SPECIFICATION,
            "  PACKAGE_NAME      = " + PACKAGE_NAME,
            "  PACKAGE_GUID      = " + PACKAGE_GUID,
            "  PACKAGE_VERSION   = " + PACKAGE_VERSION,
            "", "[Includes]", "  Include", "", "[Guids]"]
    for name, what in DEC_GUIDS:
        out += comment_block(what, prefix="  ## ")
        out.append("  %s = %s" % (name, c_guid(guids[name])))
    out += ["", "[Protocols]"]
    for name, what in DEC_PROTOCOLS:
        out += comment_block(what, prefix="  ## ")
        out.append("  %s = %s" % (name, c_guid(guids[name])))
    out += ["", "[PcdsPatchableInModule]"]
    for name, default, kind, token, what in DEC_PCDS:
        out += comment_block(what, prefix="  ## ")
        out.append("  %s|%s|%s|%s" % (name, default, kind, token))
    return "\n".join(out) + "\n"


def make_inf(module, binaries):
    """binaries: (arch, image folder in the module's, [PatchPcd] lines) of each architecture."""
    name = module["name"]
    out = ["## @file"]
    out += comment_block(module["summary"])
    out += ["#", "#  Binary module of the %s kit: the files below are the built image, its dependency"
            % PACKAGE_NAME,
            "#  expression and its UI name; nothing here is compiled.", "#",
            "#  Dependency expression (%s.depex):" % name,
            "#    " + module["depex"]]
    for term, why in module["why"]:
        out.append("#  - " + term + ":")
        out += comment_block(why, prefix="#      ")
    out += ["##", "", "[Defines]",
            "  INF_VERSION    = " + INF_VERSION,
            "  BASE_NAME      = " + name,
            "  FILE_GUID      = " + module["file_guid"],
            "  MODULE_TYPE    = DXE_DRIVER",
            "  VERSION_STRING = " + VERSION_STRING,
            "", "#", "#  VALID_ARCHITECTURES = " + " ".join(arch for arch, _, _ in binaries), "#", "",
            "[Packages]", "  MdePkg/MdePkg.dec", "  %s/%s.dec" % (PACKAGE_NAME, PACKAGE_NAME)]
    # The dependency expression and the UI name are the same for every
    # architecture; the image and the offsets of its patchable values are not.
    for arch, folder, _ in binaries:
        out += ["", "[Binaries.%s]" % arch,
                "  PE32|%s%s.efi|*" % (folder, name),
                "  DXE_DEPEX|%s.depex|*" % name,
                "  UI|%s.ui|*" % name]
    for arch, _, patch_pcds in binaries:
        if patch_pcds:
            out += ["", "[PatchPcd.%s]" % arch] + ["  " + line for line in patch_pcds]
    out += ["", "[Protocols]"]
    for guid in module["produces"]:
        out.append("  %-40s ## PRODUCES" % guid)
    for guid, usage in module["consumes"]:
        out.append("  %-40s ## %s" % (guid, usage))
    if module["guids"]:
        out += ["", "[Guids]"]
        for guid, usage in module["guids"]:
            out.append("  %-40s ## %s" % (guid, usage))
    return "\n".join(out) + "\n"


def make_fdf(modules):
    out = ["## @file",
           "#  The %s kit's drivers for the platform's DXE volume. Include this file inside" % PACKAGE_NAME,
           "#  [FV.DXEFV] (!include %s/%s.fdf.inc); the dependency expressions order them." % (
               PACKAGE_NAME, PACKAGE_NAME),
           "#  Each line names the kit's rule, %s/%s.rules.fdf.inc, which the FDF includes after" % (
               PACKAGE_NAME, PACKAGE_NAME),
           "#  its own rule sections. The same INF paths go under [Components.X64] (or",
           "#  [Components.AARCH64]) of the DSC.",
           "##"]
    for module in modules:
        if module["name"] == "DiskSmartBridgeDxe":
            out.append("# Only where the disk bus drivers do not call the hooks (standard ATA/NVMe pass-thru):")
        if module["name"] == "DiskSmartPlatformDxe":
            out.append("# The reference platform part (OVMF-like platforms); leave it out where the platform")
            out.append("# provides BOOT_MESSAGE_PROTOCOL, READY_NOTIFY_PROTOCOL and the \"Setup\" variable:")
        out.append("INF RuleOverride=%s %s/%s/%s.inf" % (RULE_NAME, PACKAGE_NAME, module["name"], module["name"]))
    return "\n".join(out) + "\n"


def make_rules():
    """The FDF rule of the kit's modules: a DRIVER file of the INF's
    FILE_GUID with the module's .depex, .efi and .ui files as they are (the
    build has patched the image's [PatchPcd] values by then) and a VERSION
    section with the INF's VERSION_STRING."""
    out = ["## @file",
           "#  The FDF rule of the %s kit's binary DXE drivers, named by the RuleOverride=%s of" % (
               PACKAGE_NAME, RULE_NAME),
           "#  each INF line in %s.fdf.inc. Include this file in the platform's FDF after its own" % PACKAGE_NAME,
           "#  rule sections (!include %s/%s.rules.fdf.inc). It adds this one rule and changes" % (
               PACKAGE_NAME, PACKAGE_NAME),
           "#  none of the platform's (a DXE_DRIVER.BINARY rule of its own among them).",
           "##",
           "",
           "[Rule.Common.DXE_DRIVER.%s]" % RULE_NAME,
           "  FILE DRIVER = $(NAMED_GUID) {",
           "    DXE_DEPEX DXE_DEPEX |.depex",
           "    PE32      PE32      |.efi",
           "    UI        UI        |.ui",
           "    VERSION   STRING=\"$(INF_VERSION)\"",
           "  }"]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--images", required=True, help="folder of the built .efi images (x86-64)")
    parser.add_argument("--images-aa64", help="folder of the AArch64 images: [Binaries.AARCH64] when it holds them")
    parser.add_argument("--depex", required=True, help="the dependency expression compiler")
    parser.add_argument("--out", required=True, help="the kit folder (made anew)")
    args = parser.parse_args()

    guids = {}
    for name, header, symbol in GUID_SOURCES:
        guids[name] = read_guid(args.source, header, symbol)
    guids[TOKEN_SPACE_NAME] = TOKEN_SPACE_GUID

    modules = []
    for module in MODULES:
        image = os.path.join(args.images, module["name"] + ".efi")
        if os.path.isfile(image):
            modules.append(module)
        elif not module.get("optional"):
            fail("no image %s (build the efi preset first)" % image)
    # Each architecture's folder of images; AArch64 when its folder holds the
    # driver, and then every module the x86-64 folder has.
    image_dirs = {"X64": args.images}
    if args.images_aa64 and os.path.isfile(os.path.join(args.images_aa64, "DiskSmartDxe.efi")):
        image_dirs["AARCH64"] = args.images_aa64
        for module in modules:
            if not os.path.isfile(os.path.join(args.images_aa64, module["name"] + ".efi")):
                fail("no image %s.efi in %s beside the x86-64 one (build the efi-aa64 preset)"
                     % (module["name"], args.images_aa64))
    arches = [a for a in ARCHES if a[0] in image_dirs]

    out = os.path.abspath(args.out)
    if os.path.basename(out) != PACKAGE_NAME:
        fail("the kit folder must be named %s: %s" % (PACKAGE_NAME, out))
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)

    write(os.path.join(out, PACKAGE_NAME + ".dec"), make_dec(guids))
    # Every public header, as the images are built with it; every GUID one
    # defines must be declared.
    declared = {symbol for _, header, symbol in GUID_SOURCES if header.startswith("include/")}
    for header in sorted(os.listdir(os.path.join(args.source, "include"))):
        if not header.endswith(".h"):
            continue
        with open(os.path.join(args.source, "include", header), "rb") as f:
            data = f.read()
        for symbol in re.findall(rb"#define\s+(\w+_GUID)\b", data):
            if symbol.decode() not in declared:
                fail("include/%s: %s is not in the package (GUID_SOURCES)" % (header, symbol.decode()))
        write(os.path.join(out, "Include", "Protocol", header), data, binary=True)

    guid_args = []
    for name in sorted(guids):
        guid_args += ["--guid", "%s=%s" % (name, guids[name])]
    for module in modules:
        # A GUID the expression names is one the module consumes: its INF
        # lists it, so that the platform's build declares it (Guid.xref).
        listed = {guid for guid, _ in module["consumes"]}
        for term in module["depex"].split():
            if term not in ("AND", "OR", "NOT", "TRUE", "FALSE", "(", ")") and term not in listed:
                fail("%s: %s of its dependency expression is not among the protocols it consumes"
                     % (module["name"], term))
    for module in modules:
        name = module["name"]
        folder = os.path.join(out, name)
        binaries = []
        for arch, machine, sub in arches:
            source = os.path.join(image_dirs[arch], name + ".efi")
            with open(source, "rb") as f:
                image = f.read()
            if pe_machine(image) != machine:
                fail("%s is not a PE32+ image for %s (machine 0x%04X)" % (source, arch, pe_machine(image)))
            write(os.path.join(folder, sub, name + ".efi"), image, binary=True)
            binaries.append((arch, sub, patch_pcd_lines(module, source)))
        depex = os.path.join(folder, name + ".depex")
        result = subprocess.run([args.depex] + guid_args + ["--out", depex, module["depex"]])
        if result.returncode != 0:
            fail("the dependency expression of %s does not compile" % name)
        # The UI file holds the name as plain text, no line end.
        write(os.path.join(folder, name + ".ui"), name)
        write(os.path.join(folder, name + ".inf"), make_inf(module, binaries))

    write(os.path.join(out, PACKAGE_NAME + ".fdf.inc"), make_fdf(modules))
    write(os.path.join(out, PACKAGE_NAME + ".rules.fdf.inc"), make_rules())

    # INTEGRATION.md: @NAME@ stands for the registry form of a GUID.
    with open(os.path.join(args.source, "kit", "INTEGRATION.md"), encoding="utf-8") as f:
        text = f.read()
    def guid_of(match):
        if match.group(1) not in guids:
            fail("kit/INTEGRATION.md: no GUID named %s" % match.group(1))
        return guids[match.group(1)]
    write(os.path.join(out, "INTEGRATION.md"), re.sub(r"@(g[A-Za-z0-9]+)@", guid_of, text))


if __name__ == "__main__":
    main()
