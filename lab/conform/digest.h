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

// A plan's secret, in its --out folder beside its list of jobs; a job's digest,
// beside its result.json.
extern const char* const plan_key_name;     // "plan.key"
extern const char* const result_digest_name;  // "result.digest"

// Job N's result in dir, signed with the key in out_dir: dir/result.digest.
bool sign_job_result(const std::string& out_dir, const std::string& dir, const std::string& candidate,
                     const std::string& case_name, int job, std::string* err);
// Job N's result in dir, read into *result when its digest matches; false with
// the reason otherwise (no result is a reason too: *missing is then set).
bool checked_job_result(const std::string& key, const std::string& dir, const std::string& candidate,
                        const std::string& case_name, int job, std::string* result, bool* missing, std::string* why);

#endif
