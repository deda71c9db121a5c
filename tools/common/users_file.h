// users_file.h - who may use a tool's server beyond this machine: the users
// file and the files of secrets (keys) beside it.
//
// The users file holds one user a line, NAME:PASSWORD: the name up to the
// first colon (printable ASCII without spaces, quotes or backslashes), the
// password the rest of the line as it stands (a trailing carriage return
// dropped). Empty lines and lines that begin with '#' are skipped. Only its
// owner may read or change it (mode 0600 or 0400): it holds the passwords.
// No message ever shows a line's text, since a line may be a password.
#ifndef IRCAM_TOOLS_COMMON_USERS_FILE_H
#define IRCAM_TOOLS_COMMON_USERS_FILE_H

#include <string>
#include <vector>

namespace ircam::tools {

struct User {
    std::string name;
    std::string password;
};

// Parses the text of a users file into *users (at least one). On a fault
// gives false, *users empty and *error, "line N: <what is wrong>", naming
// no password.
bool ParseUsers(const std::string& text, std::vector<User>* users, std::string* error);

// Reads and parses the users file at path. Refuses, with *error naming the
// file, what is not a regular file, a file its group or others may read or
// change, one larger than 1 MiB, and a text ParseUsers refuses.
bool ReadUsersFile(const std::string& path, std::vector<User>* users, std::string* error);

// Reads a file that may hold secrets (a key): opened once, and the file
// opened is the one checked (a regular file only its owner may read or
// change, at most 1 MiB), so nothing can be swapped in between. what names
// it in the errors ("TLS key").
bool ReadPrivateFile(const std::string& path, const char* what, std::string* text, std::string* error);

// Overwrites a text of secrets before it is freed, so that a later
// allocation cannot hand it on; best effort.
void Wipe(std::string* secret);

// Whether a and b are the same bytes, in a time that depends on their
// lengths only, never on where they first differ.
bool SameSecret(const std::string& a, const std::string& b);

// Whether users has a user of that name with that password; every user's
// name and password compared in full, in constant time.
bool CheckUser(const std::vector<User>& users, const std::string& name, const std::string& password);

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_USERS_FILE_H
