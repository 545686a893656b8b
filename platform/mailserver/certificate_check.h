// libetpan sets up TLS but does not verify the server's certificate; every connection of the
// backend checks the chain the server presented against the configured CA file, and the
// certificate's name against the host it dialled, before it sends a password.
#pragma once

#include <string>

struct _mailstream;

namespace mailserver {

// True when the stream's peer chain verifies against caFile for host (a name or an IP
// address); else false with the reason in *error.
bool VerifyServerCertificate(_mailstream* stream, const std::string& caFile,
                             const std::string& host, std::string* error);

}  // namespace mailserver
