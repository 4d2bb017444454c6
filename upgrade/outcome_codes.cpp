/*
 * Two stateless switches turn the Outcome an upgrade ended with into a process exit status and a
 * short English name. Neither has a default label, so a compiler that warns about unhandled
 * enumerators points at both when an Outcome is added.
 */
#include "outcome_codes.h"

#include "i18n.h"

namespace upgrade {

int StatusOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Succeeded: return EXIT_FLASHED;
        case Outcome::NoResponse:
        case Outcome::NoBlockRequest:
        // Every block went out but the end was never confirmed, so this still counts as a failure.
        case Outcome::FinalRequestLost: return EXIT_NO_RESPONSE;
        case Outcome::DeviceFailed: return EXIT_DEVICE_FAILED;
        case Outcome::CommunicationFault:
        case Outcome::PortLost: return EXIT_COMM_FAULT;
        case Outcome::LineUnreliable:
        case Outcome::Stuck: return EXIT_LINE_UNRELIABLE;
        case Outcome::EndedEarly: return EXIT_ENDED_EARLY;
        case Outcome::Interrupted: return EXIT_INTERRUPTED;
        // None holds from the start of an upgrade until its end is decided, so it must not map to
        // 0.
        case Outcome::None:
        case Outcome::NotStarted: return EXIT_INTERNAL;
    }
    return EXIT_INTERNAL;
}

// Finer than the status: Stuck and LineUnreliable both exit with 8 but keep separate names here.
const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Succeeded: return N_("flashed");
        case Outcome::NoResponse: return N_("no response");
        case Outcome::FinalRequestLost: return N_("not confirmed");
        case Outcome::DeviceFailed: return N_("device failure");
        case Outcome::CommunicationFault: return N_("communication fault");
        case Outcome::PortLost: return N_("port disappeared");
        case Outcome::LineUnreliable: return N_("line loses data");
        case Outcome::Stuck: return N_("stuck");
        case Outcome::NoBlockRequest: return N_("no block request");
        case Outcome::EndedEarly: return N_("ended early");
        case Outcome::Interrupted: return N_("interrupted");
        case Outcome::None:
        case Outcome::NotStarted: return N_("not started");
    }
    // Reached only by a value outside the enumerators above.
    return N_("not started");
}

}  // namespace upgrade
