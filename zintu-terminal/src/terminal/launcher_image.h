#pragma once
// The terminal launcher's image (terminal/launcher.h) as a sealed file in
// memory, made once for the process. Any thread.

namespace zintu::terminal {

//! The image's descriptor (close-on-exec; the process keeps it), or -1 when
//! the system runs no program from memory: commands then lead their
//! terminal through kSetsidPath, if at all.
int launcher_image();

}  // namespace zintu::terminal
