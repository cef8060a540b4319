#pragma once
// The few socket settings that differ between platforms.
#include <boost/asio/detail/socket_types.hpp>
#include <boost/system/error_code.hpp>

namespace varnelle::socket_platform {

using NativeSocket = boost::asio::detail::socket_type;

// Before bind: a listening socket that no second program can bind to the same port, and that
// programs the client starts do not inherit.
void PrepareListeningSocket(NativeSocket s, boost::system::error_code& ec);

// Right after accept: not inherited by programs the client starts (a chat opener that outlives the
// request would keep the connection open).
void PrepareConnectionSocket(NativeSocket s);

inline constexpr NativeSocket kInvalidSocket = boost::asio::detail::invalid_socket;

enum class AcceptFailure { None, Retry, RetryLater, Stopped };

// Blocks until a connection arrives on the listening socket; several threads may wait at once.
// The connection is returned already prepared as PrepareConnectionSocket does.
NativeSocket AcceptConnection(NativeSocket listening, AcceptFailure& failure);

// Wakes every thread waiting in AcceptConnection and makes later calls fail with Stopped.
// The socket itself is closed by its owner afterwards.
void StopAccepting(NativeSocket listening);

void CloseSocket(NativeSocket s);

// Ends both directions of a connection that another thread is serving; the socket stays open
// until its own thread closes it.
void ShutdownBoth(NativeSocket s);

}  // namespace varnelle::socket_platform
