// The process guard program's image (src/process_guard.cc, built by this
// library's CMakeLists.txt), taken into the library byte for byte between
// two symbols that the spawn wrapper reads it by.
__asm__(
    "  .pushsection .rodata.zintu_process_guard_image,\"a\"\n"
    "  .balign 16\n"
    "  .globl zintu_process_guard_image\n"
    "zintu_process_guard_image:\n"
    "  .incbin \"" ZINTU_PROCESS_GUARD_PROGRAM "\"\n"
    "  .globl zintu_process_guard_image_end\n"
    "zintu_process_guard_image_end:\n"
    "  .popsection\n");
