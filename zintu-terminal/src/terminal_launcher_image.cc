// The terminal launcher's image (src/terminal_launcher.cc, built by this
// library's CMakeLists.txt), taken into the library byte for byte between
// two symbols that the sessions read it by.
__asm__(
    "  .pushsection .rodata.zintu_terminal_launcher_image,\"a\"\n"
    "  .balign 16\n"
    "  .globl zintu_terminal_launcher_image\n"
    "zintu_terminal_launcher_image:\n"
    "  .incbin \"" ZINTU_TERMINAL_LAUNCHER_PROGRAM "\"\n"
    "  .globl zintu_terminal_launcher_image_end\n"
    "zintu_terminal_launcher_image_end:\n"
    "  .popsection\n");
