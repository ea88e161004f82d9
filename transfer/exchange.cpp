// The dispatch of an opened exchange. It lives here, above the protocol, because only this folder
// sees every kind of exchange: the protocol's own (parameters, query) and the file transfer.

#include "protocol/protocol.h"
#include "transfer/transfer.h"

void enter_protocol() {
    if (open_exchange() == 0) return;
    switch (proto.rx_buf[0]) {
        case TYPE_PARAMETERS: negotiate(); break;
        case TYPE_QUERY: (void)answer_query(); break;
        case TYPE_TRANSFER: transfer_request(); break;
        default: send_failure(FAIL_NOT_DONE); break;
    }
    close_exchange();
}
