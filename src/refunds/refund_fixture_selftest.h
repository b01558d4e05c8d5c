#pragma once
// Holds the node's refund decisions and the endings of undecided holds to the
// table shared with the service (":/fixtures/refund_decisions.json").
#include <QByteArray>

// Checks the compiled-in table; logs one line per check and returns the number
// of failed checks. Writes nothing and touches no state outside itself.
int runRefundFixtureSelfTest();

// The same checks over the given bytes of such a table.
int checkRefundFixture(const QByteArray& json);
