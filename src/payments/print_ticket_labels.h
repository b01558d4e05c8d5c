#pragma once
// The fixed lines that every print-ticket signature covers ahead of the signed
// bytes, so that a signature made for one purpose never passes for another.
// The service signs with the same lines; the test-vector generator and the
// stand-in service read them from this file (keep each on one line, as a
// plain string literal).

// Ahead of certificate bytes 0..55: the root key certifies a ticket key (30 bytes).
#define TW_TICKET_CERT_LABEL "tarnwick print-ticket cert v1\n"

// Ahead of the payload bytes: the ticket key signs a payload (27 bytes).
#define TW_TICKET_PAYLOAD_LABEL "tarnwick ticket payload v1\n"
