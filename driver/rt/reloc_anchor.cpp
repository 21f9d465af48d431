// Keeps every image's base relocation section present. The linker writes
// one only for absolute addresses in the image, and code that reaches
// everything RIP-relative has none; loaders in the PE tradition take an
// image without relocations as fixed at its preferred base (0x140000000),
// which firmware cannot promise. This pointer to itself needs one fixup,
// so the section is always there. The link keeps it with /include.
extern "C" {
extern const void *const DiskSmartRelocAnchor;
const void *const DiskSmartRelocAnchor = &DiskSmartRelocAnchor;
}
