#pragma once
// The browser worker answers its messages through the one-slot reply
// channel of zintu/os.

#include "zintu/os/reply_slot.h"

namespace zintu::browser {

using os::reply_channel;
using os::ReplySender;
using os::ReplySlot;

}  // namespace zintu::browser
