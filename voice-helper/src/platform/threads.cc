/*
 * Sets the calling thread's name through pthreads; the result is ignored.
 */
#include "platform/threads.h"

#include <pthread.h>

namespace zintu::voice::platform {

void name_thread(ThreadName name) { ::pthread_setname_np(::pthread_self(), name.c_str()); }

}  // namespace zintu::voice::platform
