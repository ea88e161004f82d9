// kivo's configuration file: long options kept so that a user need not type them each time.
//
//   # ~/.config/kivo/config
//   [default]
//   ansi = yes
//
//   [bbs]
//   com1 = telnet:bbs.example.org:23
//
// A line is blank, a comment ('#' or ';' first), a section header "[NAME]", or "KEY = VALUE"
// (blanks around both are dropped; VALUE may be empty only for a key that takes none). The
// keys are the long options without their "--"; what they mean, and which are allowed, is the
// caller's business.
//
//   profile_path()             $XDG_CONFIG_HOME/kivo/config, or $HOME/.config/kivo/config when
//                              XDG_CONFIG_HOME is unset or empty (or not absolute, which the
//                              directory rules say to ignore); "" when neither can be told.
//   read_profile(path, name, out)
//                              the entries of [default] and then of [NAME] (name empty: those of
//                              [default] alone), in the order of the file, into out. Result 1;
//                              0 with out->error set ("PATH:LINE: ..." or "PATH: ...") when a
//                              line is malformed, when the file cannot be read while a name was
//                              asked for, or when no [NAME] section is there. A file that does
//                              not exist is no error when no name was asked for: no entries.

#pragma once

#include <string>
#include <vector>

namespace linux_pc {

struct ProfileEntry {
    std::string key;
    std::string value;
    std::string where;  // "PATH:LINE", for a message about this entry
};

struct Profile {
    std::vector<ProfileEntry> entries;
    std::string error;
};

std::string profile_path();
int read_profile(const std::string& path, const std::string& name, Profile* out);

}  // namespace linux_pc
