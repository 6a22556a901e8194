// Device openers: a device text from the command line or the configuration file
// turned into an open stream for the receiver, the MBC correction device and the
// output port.
//
// Each opener parses the text with StreamDeviceName, picks a serial port, a TCP
// connection or a UDP socket, fills in what the text leaves out, makes one
// attempt and reports a failure with at most one console line of its own (a
// network device's names its HOST:PORT and the reason: "GNSS Stream device not
// found: 127.0.0.1:3005: connection refused"). Retries belong to the caller.
// The UDP socket of the MBC device listens: it is bound to the address and
// port of its text, which is one of this machine's. The other UDP sockets are
// never bound: they send to their target and read the replies.
//
//                serial default     network
//   receiver     ttyUSB4 (NovAtel)  TCP only; ports 3001-3007 (NovAtel), 4001 (u-blox);
//                ttyACM0 (u-blox)   no host: the receiver-server setting (deployment.h)
//   MBC device   ttymxc2            TCP (connects) or UDP (listens); port 14007 when
//                                   none; no host: 127.0.0.1
//   output port  ttyMAX0            TCP or UDP; a port is required; no host: 127.0.0.1
//
// A bare serial name gets ":115200:8:n:1:off"; a serial text with its own settings is
// opened as written. With nonblocking, a serial port gets a 100 ms read time-out.
// A null or empty device text means "none given". Called on the main thread.
#pragma once

#include "io/stream.h"

#include <memory>
#include <string>

// Serial settings appended to a bare serial port name.
extern const char* const kDefaultSerialSettings; // ":115200:8:n:1:off"
// Serial settings appended to the R-Mode port name (configureRMode).
extern const char* const kRModeSerialSettings; // ":9600:8:n:1:off"

// Receiver stream. text receives the device text the stream was built on; network
// is true only when a TCP or UDP stream was created. ublox: the receiver kind the
// port must fit. localServer accepts any port on the loopback address (a UDP text
// then opens UDP); start-up passes false. Returns whether the stream is usable;
// stream keeps what was created (also a port that failed to open).
bool configureRecvStreamDevice(std::unique_ptr<Stream>& stream, const char* device, bool nonblocking,
    std::string& text, bool& network, bool ublox, bool localServer);

// MBC correction device. "tcp:" or "udp:" alone opens 127.0.0.1:14007, with no
// line about the port it does not name. Over TCP it connects to HOST:PORT; over
// UDP it listens there: the stream is bound to that address (127.0.0.1 when the
// text names none, 0.0.0.0 for every interface, or any other address of this
// machine, also by a host name that is looked up to one) and reads the
// datagrams sent to it; a stream opened again binds the same address and port.
// A UDP address that is not one of this machine's can never be listened on:
// no stream (stream is emptied), *refused set and one line on standard error,
//   "MBC device <text>: <host> is not an address of this machine; over UDP the
//   MBC device listens on one: udp:PORT, udp:127.0.0.1:PORT, udp:0.0.0.0:PORT"
// (a host name is followed by its address in brackets); no further attempt
// should be made. opened (when given) receives what is opened: "udp:HOST:PORT"
// or "tcp:HOST:PORT" with what the text left out filled in, or the serial
// port's text as given ("ttymxc2" for none).
bool configureMBCStreamDevice(std::unique_ptr<Stream>& stream, const char* device, bool nonblocking,
    std::string* opened = nullptr, bool* refused = nullptr);

// The text is the keyword "tcp:" or "udp:" alone (also "TCP:", "UDP:"): a
// network device whose host and port are both left to the opener.
bool keywordAlone(const std::string& device);

// Output port. A TCP or UDP text without a port returns false at once: no line, and
// stream keeps what it held. With connecting, a TCP port is not waited for
// longer than a second (nor past a signal, TcpStream::connectWhile), its look-up
// included: a port not connected by then, whatever the reason, is left to the
// writes' own connect (ReopeningStream::connectUnderWay()), with *connecting
// true, one line and true. The line: "[INFO] Output device HOST:PORT does not
// answer yet, connecting while the run goes on" for a peer that has not
// answered by then (its connect stays under way), "... refuses connections
// yet, ..." for one that refused, "... cannot be looked up yet, ..." for a name
// whose look-up failed or is still under way, "... cannot be reached yet
// (REASON), ..." for any other failure, REASON being TcpStream::error()
// ("network is unreachable": a machine started before its route is up). A UDP
// port whose name is not looked up within the second is left to the writes the
// same way (UdpStream::OpenWithoutWaiting), with the line "[INFO] Output device
// HOST:PORT cannot be looked up yet, sending once it is". Else *connecting is
// false.
bool configureOutputStreamDevice(
    std::unique_ptr<Stream>& stream, const char* device, bool nonblocking, bool* connecting = nullptr);
