#pragma once

namespace ostrel::yamux {

enum class Role { kClient, kServer };  // client streams are odd, server streams even

}  // namespace ostrel::yamux
