#pragma once

#include <QtGlobal>

struct sockaddr_in;

namespace talvex::testsupport {

// The IPv4 loopback address with `port` (0: any free port), as bind and connect take it (<netinet/in.h>).
sockaddr_in loopbackAddress(quint16 port);

// A TCP socket listening on 127.0.0.1 at a port the kernel picked, and the stop signal of the threads that
// serve it: a pipe whose one byte, once written, makes every poll that watches `wakeFd` return from then
// on. Throws std::runtime_error when either cannot be had. The descriptors close with the object, so the
// threads that poll them must be joined first.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return listenFd_; }
    quint16 port() const { return port_; }
    int wakeFd() const { return wakeRead_; }
    // Wakes every present and later poll of `wakeFd`: the byte is never read back.
    void wakeAll();

private:
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    quint16 port_ = 0;
};

} // namespace talvex::testsupport
