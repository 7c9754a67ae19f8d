/*
 * Names the calling thread through pthread_setname_np and ignores its result.
 */
#include "zintu/os/threads.h"

#include <pthread.h>

namespace zintu::os {

void name_thread(ThreadName name) { ::pthread_setname_np(::pthread_self(), name.c_str()); }

}  // namespace zintu::os
