#pragma once
// The few socket settings that differ between platforms.
#include <boost/asio/detail/socket_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace varnelle::socket_platform {

using NativeSocket = boost::asio::detail::socket_type;

// Before bind: a listening socket that no second program can bind to the same port, and that
// programs the client starts do not inherit.
void PrepareListeningSocket(NativeSocket s, boost::system::error_code& ec);

// Right after accept: not inherited by programs the client starts (a chat opener that outlives the
// request would keep the connection open).
void PrepareConnectionSocket(NativeSocket s);

inline constexpr NativeSocket kInvalidSocket = boost::asio::detail::invalid_socket;

// Ends both directions of a connection that another thread is serving; the socket stays open
// until its own thread closes it.
void ShutdownBoth(NativeSocket s);

// Raises the soft open-file limit to the hard one (a no-op on Windows) and gives the limit that then
// applies; 0 when there is none to speak of.
std::size_t RaiseOpenFileLimit();

// The processor cores this process may run on (at least 1).
int UsableCores();

}  // namespace varnelle::socket_platform
