// The boundary header alone, compiled by the tests with a host's differing settings to see the
// header name what differs.
#include "corvane/protocol/abi.h"
