/*
 * Checks a JSON value against a schema by walking the two trees together. json_schema_compile
 * copies the schema into a compiled_schema, whose table of keyword lookups fills up as nodes are
 * first visited, so a check writes to it and two threads must not use one at the same time. A
 * checker holds the state of one run: the path into the value, the message, and the depth at which
 * it failed. Patterns go to a small backtracking matcher with a cache for each thread.
 * json_schema_supported is a separate walk over the schema alone, with no value at hand.
 */
#include "json_schema.h"

#include <bitset>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// ---- patterns: a line of byte classes, each with its repeat ----

struct atom {
    // One bit for each byte value. An atom takes a byte, not a character, so a character of
    // several UTF-8 bytes needs several atoms.
    std::bitset<256> bytes;
    int min = 1, max = 1;  // max -1: no bound
};

// ok stays false unless compile() reaches the end of the text; supported() reads it to refuse a
// schema.
struct pattern {
    bool ok = false;
    bool at_start = false, at_end = false;
    std::vector<atom> atoms;
};

// For example ^[a-c]+x?$ sets at_start and at_end and gives two atoms: {a, b, c} with min 1 and
// max -1, then {x} with min 0 and max 1.
pattern compile(const std::string& p) {
    pattern out;
    size_t i = 0;
    if (i < p.size() && p[i] == '^') out.at_start = true, i++;
    while (i < p.size()) {
        char c = p[i];
        // Only a $ at the very end is an anchor, as only a ^ at the very start is; elsewhere both
        // reach the refusal below.
        if (c == '$' && i + 1 == p.size()) {
            out.at_end = true;
            break;
        }
        atom a;
        if (c == '[') {
            i++;
            bool negate = i < p.size() && p[i] == '^';
            if (negate) i++;
            bool closed = false;
            while (i < p.size()) {
                unsigned char lo = static_cast<unsigned char>(p[i]);
                if (lo == ']') {
                    closed = true;
                    i++;
                    break;
                }
                // The backslash takes away a special meaning, so \] does not close the class. i
                // moves to the escaped byte, which lets the range test below look at what follows
                // it.
                if (lo == '\\' && i + 1 < p.size()) lo = static_cast<unsigned char>(p[++i]);
                unsigned char hi = lo;
                // In [a-f], with i at a, hi becomes f and i moves on to it. A - just before the ]
                // is no range: [a-] holds the two bytes a and -.
                if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
                    hi = static_cast<unsigned char>(p[i + 2]);
                    i += 2;
                }
                // b is an int because an unsigned char could never pass a hi of 255, and the loop
                // would not end.
                for (int b = lo; b <= hi; b++) a.bytes.set(static_cast<size_t>(b));
                i++;
            }
            if (!closed) return out;
            if (negate) a.bytes.flip();
        } else if (c == '\\' && i + 1 < p.size()) {
            a.bytes.set(static_cast<unsigned char>(p[i + 1]));
            i += 2;
        } else if (c == '(' || c == ')' || c == '|' || c == '{' || c == '}' || c == '.' || c == '*' || c == '+' ||
                   c == '?' || c == '^' || c == '$') {
            return out;  // groups, alternatives, counted repeats and '.' are not needed here
        } else {
            a.bytes.set(static_cast<unsigned char>(c));
            i++;
        }
        // With no repeat the atom keeps 1 and 1. A second repeat sign, as in a+?, starts the next
        // turn of the loop and is refused there.
        if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?')) {
            a.min = p[i] == '+' ? 1 : 0;
            a.max = p[i] == '?' ? 1 : -1;
            i++;
        }
        out.atoms.push_back(a);
    }
    out.ok = true;
    return out;
}

// Whether the atoms from k on match s from pos on. Each atom first takes as many bytes as it can,
// then gives them back one at a time until the rest fits; the recursion is no deeper than the
// number of atoms.
bool match_from(const pattern& p, size_t k, const std::string& s, size_t pos) {
    if (k == p.atoms.size()) return !p.at_end || pos == s.size();
    const atom& a = p.atoms[k];
    size_t n = 0;
    while (pos + n < s.size() && (a.max < 0 || n < static_cast<size_t>(a.max)) &&
           a.bytes.test(static_cast<unsigned char>(s[pos + n])))
        n++;
    // c runs from n down to min, both included: with n = 3 and min = 1 it tries 3, 2, 1. When n is
    // below min the loop does not run at all and the atom fails.
    for (size_t c = n + 1; c-- > static_cast<size_t>(a.min);)
        if (match_from(p, k + 1, s, pos + c)) return true;
    return false;
}

// Each thread its own: logs are checked on several at once.
const pattern& compiled(const std::string& text) {
    // Being thread_local it needs no lock. A std::map does not move its entries when it grows, so
    // a returned reference stays good while other patterns are added.
    static thread_local std::map<std::string, pattern> cache;
    auto it = cache.find(text);
    if (it == cache.end()) it = cache.emplace(text, compile(text)).first;
    return it->second;
}

bool matches(const std::string& text, const std::string& s) {
    const pattern& p = compiled(text);
    if (p.at_start) return match_from(p, 0, s, 0);
    // Without ^ a match may begin anywhere. s.size() itself is tried too, so that a pattern able
    // to match nothing also matches an empty string.
    for (size_t start = 0; start <= s.size(); start++)
        if (match_from(p, 0, s, start)) return true;
    return false;
}

// ---- the check ----

const char* kind_name(const json_value& v) {
    switch (v.kind) {
        case json_value::null_v: return "null";
        case json_value::bool_v: return "a boolean";
        case json_value::number_v: return "a number";
        case json_value::string_v: return "a string";
        case json_value::array_v: return "an array";
        case json_value::object_v: return "an object";
    }
    return "?";
}

// A type name not in this list holds for no value.
bool has_type(const json_value& v, const std::string& t) {
    if (t == "integer") return v.is_integer();
    if (t == "number") return v.kind == json_value::number_v;
    if (t == "string") return v.kind == json_value::string_v;
    if (t == "object") return v.kind == json_value::object_v;
    if (t == "array") return v.kind == json_value::array_v;
    if (t == "boolean") return v.kind == json_value::bool_v;
    if (t == "null") return v.kind == json_value::null_v;
    return false;
}

// Equality in depth: the order counts for array items but not for object members, and numbers are
// compared as doubles, so 1 and 1.0 are the same.
bool same(const json_value& a, const json_value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case json_value::null_v: return true;
        case json_value::bool_v: return a.boolean == b.boolean;
        case json_value::number_v: return a.number == b.number;
        case json_value::string_v: return a.text == b.text;
        case json_value::array_v:
            if (a.items.size() != b.items.size()) return false;
            for (size_t i = 0; i < a.items.size(); i++)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case json_value::object_v:
            if (a.members.size() != b.members.size()) return false;
            for (const auto& [k, v] : a.members) {
                const json_value* o = b.find(k);
                if (o == nullptr || !same(v, *o)) return false;
            }
            return true;
    }
    return false;
}

// A value for a message, at most 40 bytes long: text of 41 bytes or more is cut to 37 and gets
// three dots.
std::string brief(const json_value& v) {
    std::string s;
    json_write(v, &s);
    return s.size() > 40 ? s.substr(0, 37) + "..." : s;
}

}  // namespace

// A schema node's keywords, looked up once.
struct schema_node {
    // Null means that the node lacks the keyword. The others point into the schema tree, which
    // must outlive them.
    const json_value *ref = nullptr, *type = nullptr, *konst = nullptr, *enumeration = nullptr,
                     *minimum = nullptr, *maximum = nullptr, *pattern = nullptr, *min_items = nullptr,
                     *max_items = nullptr, *items = nullptr, *required = nullptr, *properties = nullptr,
                     *additional = nullptr, *names = nullptr, *one_of = nullptr;
};

// nodes is keyed by the addresses of values inside root, so root must stay in place and unchanged
// once a check has run.
struct compiled_schema {
    json_value root;
    std::unordered_map<const json_value*, schema_node> nodes;
    // check() keeps the returned reference while nested checks add more nodes. That works because
    // an unordered_map leaves its elements where they are when it rehashes; a container that moves
    // them would break it.
    const schema_node& node(const json_value& s) {
        auto it = nodes.find(&s);
        if (it != nodes.end()) return it->second;
        schema_node n;
        const std::pair<const char*, const json_value**> keys[] = {
            {"$ref", &n.ref},           {"type", &n.type},         {"const", &n.konst},
            {"enum", &n.enumeration},   {"minimum", &n.minimum},   {"maximum", &n.maximum},
            {"pattern", &n.pattern},    {"minItems", &n.min_items}, {"maxItems", &n.max_items},
            {"items", &n.items},        {"required", &n.required}, {"properties", &n.properties},
            {"additionalProperties", &n.additional}, {"propertyNames", &n.names}, {"oneOf", &n.one_of}};
        for (const auto& [k, slot] : keys) *slot = s.find(k);
        return nodes.emplace(&s, n).first->second;
    }
};

namespace {

struct checker {
    compiled_schema& compiled;
    const json_value& root;
    std::string err;
    // The length of path at the failure. check_one_of() compares these to choose the branch to
    // report.
    size_t err_depth = 0;
    bool quiet = false;  // only whether it holds, and how deep it failed: no message is made
    // Where in the value the check is: member names, or array indexes (key empty).
    struct step {
        // A view of a member name in the value under check, so the value must not change while the
        // check runs.
        std::string_view key;
        size_t index;
    };
    std::vector<step> path;

    std::string where() const {
        if (path.empty()) return "/";
        std::string w;
        // Member data and then item 2 give /data/2.
        for (const step& p : path) w += "/" + (p.key.empty() ? std::to_string(p.index) : std::string(p.key));
        return w;
    }

    // what() makes the message, only when one is wanted.
    template <class F>
    bool fail(F&& what) {
        // The depth is kept even when quiet, since quiet runs are the ones compared by it. The
        // result is false in every case, so a caller can return it directly.
        err_depth = path.size();
        if (!quiet) err = where() + ": " + what();
        return false;
    }

    // #/$defs/event looks up event in the root's $defs. All that follows the prefix is one name,
    // and a reference of another form gives null.
    const json_value* resolve(const std::string& ref) {
        const std::string prefix = "#/$defs/";
        if (ref.compare(0, prefix.size(), prefix) != 0) return nullptr;
        const json_value* defs = root.find("$defs");
        return defs != nullptr ? defs->find(ref.substr(prefix.size())) : nullptr;
    }

    bool check_at(const json_value& s, const json_value& v, step at) {
        // The step comes off again after a failure too: fail() has by then stored the depth and
        // the text, and the caller's path must be as it was.
        path.push_back(at);
        bool ok = check(s, v);
        path.pop_back();
        return ok;
    }

    // Applies the keywords in a fixed order and returns at the first that fails. Those for one
    // kind of value pass over the others: a minimum says nothing about a string.
    bool check(const json_value& s, const json_value& v) {
        if (s.kind == json_value::bool_v) return s.boolean || fail([] { return std::string("no value is allowed here"); });
        const schema_node& n = compiled.node(s);
        if (const json_value* r = n.ref) {
            const json_value* target = resolve(r->text);
            if (target == nullptr) return fail([&] { return "the schema's $ref " + r->text + " leads nowhere"; });
            // The target is checked against the same value at the same path. Keywords beside the
            // $ref still apply, so success goes on to them instead of returning.
            if (!check(*target, v)) return false;
        }
        if (const json_value* t = n.type) {
            bool ok = false;
            // type is one name or an array of names. A single name has no items, so the loop after
            // it does nothing.
            if (t->kind == json_value::string_v) ok = has_type(v, t->text);
            for (const json_value& one : t->items) ok = ok || has_type(v, one.text);
            if (!ok) return fail([&] { return "expected " + brief(*t) + ", found " + kind_name(v); });
        }
        if (const json_value* c = n.konst)
            if (!same(*c, v)) return fail([&] { return "expected " + brief(*c) + ", found " + brief(v); });
        if (const json_value* e = n.enumeration) {
            bool ok = false;
            for (const json_value& one : e->items) ok = ok || same(one, v);
            if (!ok) return fail([&] { return brief(v) + " is not one of " + brief(*e); });
        }
        // Both limits are inclusive: 5 passes a minimum of 5 and a maximum of 5.
        if (v.kind == json_value::number_v) {
            if (const json_value* m = n.minimum)
                if (v.number < m->number) return fail([&] { return brief(v) + " is below " + brief(*m); });
            if (const json_value* m = n.maximum)
                if (v.number > m->number) return fail([&] { return brief(v) + " is above " + brief(*m); });
        }
        if (v.kind == json_value::string_v)
            if (const json_value* p = n.pattern)
                if (!matches(p->text, v.text)) return fail([&] { return brief(v) + " does not match " + p->text; });
        if (v.kind == json_value::array_v) {
            if (const json_value* m = n.min_items)
                if (static_cast<double>(v.items.size()) < m->number)
                    return fail([&] { return "fewer than " + brief(*m) + " items"; });
            if (const json_value* m = n.max_items)
                if (static_cast<double>(v.items.size()) > m->number)
                    return fail([&] { return "more than " + brief(*m) + " items"; });
            if (const json_value* item = n.items)
                for (size_t i = 0; i < v.items.size(); i++)
                    if (!check_at(*item, v.items[i], {{}, i})) return false;
        }
        if (v.kind == json_value::object_v && !check_object(n, v)) return false;
        if (const json_value* one = n.one_of) return check_one_of(*one, v);
        return true;
    }

    // Required names come first, so a missing member is reported before a fault in one that is
    // there.
    bool check_object(const schema_node& n, const json_value& v) {
        if (const json_value* req = n.required)
            for (const json_value& name : req->items)
                if (v.find(name.text) == nullptr) return fail([&] { return "no member \"" + name.text + "\""; });
        for (const auto& [k, m] : v.members) {
            // propertyNames is a schema for strings, so the name is wrapped as a string value and
            // checked like one. A failure is placed at the member it names.
            if (n.names != nullptr) {
                json_value key;
                key.kind = json_value::string_v;
                key.text = k;
                if (!check_at(*n.names, key, {k, 0})) return false;
            }
            const json_value* p = n.properties != nullptr ? n.properties->find(k) : nullptr;
            if (p != nullptr) {
                if (!check_at(*p, m, {k, 0})) return false;
            } else if (n.additional != nullptr) {
                // additionalProperties covers just the members that properties does not list. A
                // plain false is caught here, not in check(), to give a message that speaks of the
                // member; the path is lengthened by hand so that where() includes it.
                if (n.additional->kind == json_value::bool_v && !n.additional->boolean) {
                    path.push_back({k, 0});
                    fail([] { return std::string("no such member here"); });
                    path.pop_back();
                    return false;
                }
                if (!check_at(*n.additional, m, {k, 0})) return false;
            }
        }
        return true;
    }

    // Exactly one branch must hold, so the loop goes on after a match to find a second.
    bool check_one_of(const json_value& branches, const json_value& v) {
        int matched = 0;
        const json_value* best = nullptr;
        // If one branch fails at /name (depth 1) and another at /data/length (depth 2), the second
        // is kept. On equal depths the earlier one stays.
        size_t best_depth = 0;
        for (const json_value& b : branches.items) {
            // The trial starts from a copy of this path, so its err_depth counts from the top of
            // the value and can be compared with those of the other branches.
            checker c{compiled, root, {}, 0, true, path};
            if (c.check(b, v)) {
                matched++;
            } else if (best == nullptr || c.err_depth > best_depth) {
                // The branch that went deepest before failing is the one that was meant.
                best = &b;
                best_depth = c.err_depth;
            }
        }
        if (matched == 1) return true;
        if (matched > 1) return fail([] { return std::string("matches more than one of the kinds the schema allows"); });
        if (quiet || best == nullptr) {
            // Inside a quiet trial the deepest failure is passed up, so that an outer oneOf can
            // weigh this branch. With no branches at all the depth is 0.
            err_depth = best_depth;
            if (!quiet) err = where() + ": no kind the schema allows";
            return false;
        }
        checker c{compiled, root, {}, 0, false, path};  // once more, for its message
        c.check(*best, v);
        err = c.err;
        err_depth = c.err_depth;
        return false;
    }
};

// $schema, $id, title and description are let through but have no effect on a check.
const char* const known_keywords[] = {
    "$schema", "$id",      "$defs",    "$ref",     "title",    "description",          "oneOf",
    "type",    "const",    "enum",     "minimum",  "maximum",  "pattern",              "minItems",
    "maxItems", "items",   "required", "properties", "additionalProperties", "propertyNames",
};

// at is the place in the schema, not in a value, and grows with each level of the recursion.
bool supported(const json_value& s, const std::string& at, std::string* err) {
    if (s.kind == json_value::bool_v) return true;
    if (s.kind != json_value::object_v) {
        *err = at + ": a schema must be an object or a boolean";
        return false;
    }
    for (const auto& [k, v] : s.members) {
        bool known = false;
        for (const char* w : known_keywords) known = known || k == w;
        if (!known) {
            *err = at + ": keyword " + k + " is not supported";
            return false;
        }
        if (k == "pattern" && !compiled(v.text).ok) {
            *err = at + ": pattern " + v.text + " is not supported";
            return false;
        }
        // The keys in these two are names chosen by the schema, so they are not held against
        // known_keywords; only the schemas under them are.
        if (k == "$defs" || k == "properties") {
            for (const auto& [name, sub] : v.members)
                if (!supported(sub, at + "/" + k + "/" + name, err)) return false;
        } else if (k == "oneOf") {
            for (size_t i = 0; i < v.items.size(); i++)
                if (!supported(v.items[i], at + "/oneOf/" + std::to_string(i), err)) return false;
        } else if (k == "items" || k == "additionalProperties" || k == "propertyNames") {
            if (!supported(v, at + "/" + k, err)) return false;
        }
    }
    return true;
}

}  // namespace

bool json_schema_supported(const json_value& schema, std::string* err) { return supported(schema, "", err); }

// The header only declares compiled_schema. A shared_ptr made here, where the type is complete,
// can be released by callers that never see its definition.
std::shared_ptr<compiled_schema> json_schema_compile(const json_value& schema) {
    auto c = std::make_shared<compiled_schema>();
    c->root = schema;
    return c;
}

bool json_schema_check(compiled_schema& schema, const json_value& v, std::string* err) {
    checker c{schema, schema.root, {}, 0, false, {}};
    bool ok = c.check(schema.root, v);
    if (!ok && err != nullptr) *err = c.err;
    return ok;
}

// Copies the whole schema and looks its keywords up afresh on each call; for many values, compile
// once and use the overload above.
bool json_schema_check(const json_value& schema, const json_value& v, std::string* err) {
    return json_schema_check(*json_schema_compile(schema), v, err);
}
