// mount_dataset: writes rclone's configuration (one WebDAV remote per dataset
// folder, carrying the SDK token) and mounts each folder with rclone, one
// process after the other.
#include "methods.hpp"

#include <string>
#include <vector>

namespace py = hv::py;

namespace methods {

namespace {

// rclone's directory cache time: MOUNT_SYNC_INTERVAL, 5 seconds.
const char* const kMountSyncInterval = "5s";
const char* const kDirs[] = {"dataset", "dataset-staged"};
const char* const kMountRoot = "/home/jovyan/workspace/";

// The text of a setting as it goes into the configuration file. The file is
// line-based: a line break inside a value would start a new entry of rclone's
// configuration, so such a value is refused (without showing it: it may be
// the token).
py::str config_value(const char* setting, py::handle value) {
    py::str text = hv::text_of(value);
    for (const char* brk : {"\n", "\r"}) {
        if (hv::contains(text, py::str(brk))) hv::raise_text(PyExc_ValueError, std::string(setting) + " must not contain line breaks");
    }
    return text;
}

// os.makedirs(path, exist_ok=True)
void make_dirs(const Globals& g, py::handle path) {
    hv::call(hv::getattr(g["os"], "makedirs"), {path}, {{"exist_ok", py::bool_(true)}});
}

std::string remote_name(const std::string& dir) {
    std::string name = "halvin";
    for (char c : dir) {
        if (c != '-') name += c;
    }
    return name;
}

// One six-line section; the settings are read anew for each section.
py::str section(const Globals& g, const std::string& dir, std::vector<py::str>& tokens) {
    py::str url = config_value("HALVIN_WEBDAV_URL", hv::getattr(g["settings"], "HALVIN_WEBDAV_URL"));
    py::str project_dir = config_value("HALVIN_PROJECT_DIR", hv::getattr(g["settings"], "HALVIN_PROJECT_DIR"));
    py::str token = config_value("HALVIN_SDK_TOKEN", hv::getattr(g["settings"], "HALVIN_SDK_TOKEN"));
    tokens.push_back(token);
    return hv::concat({py::str("[" + remote_name(dir) + "]\ntype = webdav\nurl = "), url, py::str("/"), project_dir,
                   py::str("/" + dir + "/\nbearer_token = "), token, py::str("\nvendor = other\n\n")});
}

// Creates the file with owner-only permissions from the first moment (no
// window in which the token is readable by others) and writes the sections.
// O_EXCL: the old file was just removed, so anything found in its place (a
// link planted in between, say) is refused rather than followed.
void write_config(const Globals& g, const py::object& config_file, const std::vector<py::str>& sections) {
    py::object os = g["os"];
    long flags = 0;
    for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC"}) flags |= hv::getattr(os, flag).cast<long>();
    py::object fd = hv::call_method(os, "open", {config_file, py::int_(flags), py::int_(0600)});
    py::object file;
    try {
        // The process umask may have taken more than group and others away.
        hv::call_method(os, "fchmod", {fd, py::int_(0600)});
        file = hv::call(g["open"], {fd, py::str("w")}, {{"encoding", py::str("utf-8")}, {"newline", py::str("")}});
    } catch (...) {
        // The descriptor is ours until a file object owns it; an error of
        // closing it gives way to the one that brought us here.
        try {
            hv::call_method(os, "close", {fd});
        } catch (const py::error_already_set&) {
        }
        throw;
    }
    hv::with_block(file, [&](py::handle opened) {
        py::object write = hv::getattr(opened, "write");
        for (const py::str& text : sections) hv::call(write, {text});
    });
}

// rclone's standard error as the message; invalid UTF-8 is replaced, and the
// token never leaves in a message even if rclone should echo it.
py::str error_text(const py::object& stderr_bytes, const std::vector<py::str>& tokens) {
    py::object text = hv::call_method(stderr_bytes, "decode", {py::str("utf-8"), py::str("replace")});
    for (const py::str& token : tokens) {
        if (PyUnicode_GetLength(token.ptr()) == 0) continue;
        text = hv::call_method(text, "replace", {token, py::str("***")});
    }
    return text;
}

void mount(const Globals& g, const std::string& dir, const py::object& config_file, const std::vector<py::str>& tokens) {
    const std::string mount_point = kMountRoot + dir;
    make_dirs(g, py::str(mount_point));

    // Every piece but the configuration file's path is fixed text of this
    // module; no shell reads the arguments. rclone is told which file to read:
    // left to itself it would follow XDG_CONFIG_HOME or RCLONE_CONFIG to
    // another one. --allow-other lets the workspace's other processes in;
    // --default-permissions with an owner-only umask makes the kernel keep
    // every other local user out of the owner's dataset.
    py::list args;
    for (const std::string& fixed : {std::string("rclone"), std::string("mount"), remote_name(dir) + ":/", mount_point,
                                     std::string("--config")}) {
        args.append(py::str(fixed));
    }
    args.append(hv::steal(PyObject_Str(config_file.ptr())));
    for (const char* option : {"--dir-cache-time", kMountSyncInterval, "--allow-other", "--default-permissions", "--umask", "077",
                               "--daemon"}) {
        args.append(py::str(option));
    }
    if (dir == "dataset") args.append(py::str("--read-only"));

    py::object process = hv::call(g["Popen"], {args}, {{"stderr", g["PIPE"]}});
    py::object outputs = hv::call_method(process, "communicate");
    py::object returncode = hv::getattr(process, "returncode");
    if (!hv::equals(returncode, py::int_(0))) {
        py::object err = hv::steal(PySequence_GetItem(outputs.ptr(), 1));
        hv::raise_text(PyExc_RuntimeError, error_text(err, tokens));
    }
}

py::object mount_dataset(const Globals& g) {
    if (!hv::truth(hv::getattr(g["settings"], "HALVIN_PROJECT_ID"))) {
        hv::raise_text(PyExc_ValueError, "HALVIN_PROJECT_ID is not set. Please call set_joined_project() first.");
    }
    // Without a token rclone would send the text "None" and the mounts would
    // fail only at their first use, after the call reported success.
    py::object token = hv::getattr(g["settings"], "HALVIN_SDK_TOKEN");
    if (token.is_none() || (PyUnicode_Check(token.ptr()) && !hv::truth(hv::call_method(token, "strip")))) {
        hv::raise_text(PyExc_ValueError, "HALVIN_SDK_TOKEN is not set: the dataset mount authenticates with the SDK token");
    }
    py::object path_cls = g["Path"];
    py::object home = hv::call_method(path_cls, "home");
    py::object config_dir = hv::call_method(home, "joinpath", {py::str(".config"), py::str("rclone")});
    py::object config_file = hv::call_method(config_dir, "joinpath", {py::str("rclone.conf")});

    // This operation owns the file: remotes of an earlier file are not kept.
    py::object not_found = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError);
    hv::with_block(hv::call_method(g["contextlib"], "suppress", {not_found}),
               [&](py::handle) { hv::call_method(g["os"], "remove", {config_file}); });
    make_dirs(g, config_dir);

    // Both sections are made before the file is opened: a refused setting
    // leaves no half-written configuration behind.
    std::vector<py::str> tokens;
    std::vector<py::str> sections;
    for (const char* dir : kDirs) sections.push_back(section(g, dir, tokens));
    write_config(g, config_file, sections);

    for (const char* dir : kDirs) mount(g, dir, config_file, tokens);
    return py::none();
}

}  // namespace

py::object make_mount_dataset(const Globals& g) {
    return hv::make_function(
        hv::function_spec("mount_dataset", {}), hv::holding(g, [](hv::Args, const Globals& globals) -> py::object { return mount_dataset(globals); }));
}

}  // namespace methods
