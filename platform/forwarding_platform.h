// forwarding_platform.h - a platform that passes every call to another one.
//
// The base of platforms that change a few calls and leave the rest to an
// inner platform (the test fake over the system's backend): a derived class
// overrides only what it changes and calls Inner() or the base member for
// the rest. Its members follow from the table (platform/operations.def), so
// a new operation is forwarded without a line written here.
#ifndef IRCAM_PLATFORM_FORWARDING_PLATFORM_H
#define IRCAM_PLATFORM_FORWARDING_PLATFORM_H

#include "base/private.h"
#include "platform/platform.h"

namespace ircam::platform {

class ForwardingPlatform : public Platform {
public:
    // inner must outlive this platform. The second form makes a platform of
    // this family (the fake, say) the inner one: without it that argument
    // would pick the deleted copy constructor.
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}
    explicit ForwardingPlatform(ForwardingPlatform& inner) : inner_(inner) {}
    ForwardingPlatform(const ForwardingPlatform&) = delete;
    ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

    Platform& Inner() const { return inner_; }

    // Every operation of the table, passed to the inner platform.
#define IRCAM_PLATFORM_OPERATION(result, name, parameters, arguments) \
    result name parameters override { return inner_.name arguments; }
#include "platform/operations.def"
#undef IRCAM_PLATFORM_OPERATION

private:
    Platform& inner_;
};

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_FORWARDING_PLATFORM_H
