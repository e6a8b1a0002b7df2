// What binds a planned job's result to its job: an HMAC-SHA-256 over the
// candidate, the case, the job's number and the result's bytes, keyed by a
// secret the plan step keeps in its --out folder (mode 0600). A result rewritten,
// or copied from another job or case, does not match its job's digest.
#ifndef IXOTCP_LAB_CONFORM_DIGEST_H
#define IXOTCP_LAB_CONFORM_DIGEST_H

#include <string>

// A new secret at path, readable by its owner only; false, with the reason,
// when it cannot be made (an existing file is never reused).
bool make_plan_key(const std::string& path, std::string* err);
// The secret at path; false, with the reason, when it is missing, unreadable,
// open to others or not a key.
bool read_plan_key(const std::string& path, std::string* key, std::string* err);

// The digest, in hexadecimal.
std::string job_digest(const std::string& key, const std::string& candidate, const std::string& case_name, int job,
                       const std::string& result);
// Compared in constant time.
bool digest_matches(const std::string& a, const std::string& b);

#endif
