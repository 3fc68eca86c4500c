// velmora.engine.hardware: GPUs, RAM, CPU cores and OS as a HardwareProfile, and its report.
#include "bind/module.h"
#include "bind/report.h"
#include "core/gpu_query.h"
#include "core/meminfo.h"
#include "core/process.h"

using core::ProcessResult;

namespace {

// The operating-system name exactly as the platform query returns it.
nb::object os_name() { return bind::import_module("platform").attr("system")(); }

// A name that is not a str gives false rather than raising, so a None system name matches no OS.
bool is_os(nb::handle name, const char *expected) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), expected) == 0;
}

// The host's other threads run while the outside program does.
ProcessResult run_unlocked(const std::vector<std::string> &argv, double timeout_seconds) {
    // The lock is released only for the run itself and is taken back before the result reaches the
    // caller.
    nb::gil_scoped_release unlocked;
    return core::run_process(argv, timeout_seconds);
}

// First candidate whose "--version" exits 0; a candidate that exists but cannot be
// started (permission denied, ...) is an error the caller sees.
std::string find_gpu_tool() {
    // Candidates are tried in order. One that is not found, times out or exits non-zero moves the
    // search to the next.
    for (const char *candidate : core::kGpuToolCandidates) {
        const ProcessResult r = run_unlocked(core::gpu_probe_command(candidate), core::kGpuProbeTimeout);
        if (r.outcome == ProcessResult::Outcome::StartFailed) bind::raise_os_error(r.start_errno, candidate);
        if (r.outcome == ProcessResult::Outcome::Exited && r.status == 0) return candidate;
    }
    // When no candidate answers, this name is returned anyway. Its inventory run below then raises
    // only if it cannot be started, and otherwise gives an empty list unless it exits 0.
    return "nvidia-smi";
}

nb::object detect_gpus() {
    const std::string tool = find_gpu_tool();
    nb::list gpus;
    const ProcessResult r = run_unlocked(core::gpu_inventory_command(tool), core::kGpuInventoryTimeout);
    if (r.outcome == ProcessResult::Outcome::StartFailed) bind::raise_os_error(r.start_errno, tool);
    // A timeout or a non-zero exit gives an empty GPU list, not an error.
    if (r.outcome != ProcessResult::Outcome::Exited || r.status != 0) return std::move(gpus);
    nb::object gpu_info = bind::self_module.attr("GPUInfo");
    for (const core::GpuRow &row : core::parse_gpu_inventory(r.out))
        // The parser made the text fields valid UTF-8.
        gpus.append(gpu_info("name"_a = bind::utf8_text(row.name), "vram_mb"_a = row.vram_mb,
                             "compute_capability"_a = bind::utf8_text(row.compute_capability), "index"_a = row.index));
    return std::move(gpus);
}

nb::object detect_ram_mb() {
    // An error raised inside the probe gives the empty optional passed last, which ends in the
    // 16384 default below.
    const std::optional<int64_t> mb = bind::neutral_on_error(
        []() -> std::optional<int64_t> {
            const nb::object os = os_name();
            const bool on_linux = is_os(os, "Linux"), on_darwin = is_os(os, "Darwin");
            // os_name runs before the lock is released because it calls into the host.
            nb::gil_scoped_release unlocked;  // the host's other threads run while the probe does
            if (on_linux) return core::linux_total_ram_mb();
            if (on_darwin) return core::darwin_total_ram_mb();
            // "Windows" asks kernel32, which only a Windows build has; elsewhere the default.
            return std::nullopt;
        },
        std::optional<int64_t>());
    // 16384 MB is the 16 GB assumed when the probe gives nothing.
    return nb::int_(mb.value_or(16384));
}

nb::object detect_hardware() {
    // Both detectors are looked up in the module's globals, so replaced functions are used.
    nb::object gpus = bind::global(bind::self_module, "detect_gpus")();
    nb::object ram = bind::global(bind::self_module, "detect_ram_mb")();
    nb::object cores = bind::import_module("os").attr("cpu_count")();
    // os.cpu_count returns None when the count is unknown; None or 0 becomes 4.
    if (!bind::truthy(cores)) cores = nb::int_(4);
    nb::object total = nb::int_(0);
    // The sum uses host addition, so any int type adds; for example 8192 and 24576 give 32768.
    for (nb::handle gpu : gpus) total = total + gpu.attr("vram_mb");
    const Py_ssize_t n_gpus = nb::len(gpus);
    // has_cuda is true exactly when at least one GPU was listed.
    return bind::self_module.attr("HardwareProfile")("gpus"_a = gpus, "total_vram_mb"_a = total, "ram_mb"_a = ram,
                                               "cpu_cores"_a = cores, "os"_a = os_name(),
                                               "has_cuda"_a = nb::bool_(n_gpus > 0));
}

nb::object print_hardware(nb::handle hw) {
    bind::Report out;
    out << "\n  Velmora Hardware Profile\n";
    out << "  ----------------------------------------\n";
    out << "  OS:       ";
    out.text_of(hw.attr("os")) << "\n  CPU:      ";
    out.text_of(hw.attr("cpu_cores")) << " cores\n";
    // Floor division truncates, so 16384 prints as 16 and 15999 as 15.
    nb::object gb = bind::checked(PyNumber_FloorDivide(hw.attr("ram_mb").ptr(), nb::int_(1024).ptr()));
    out << "  RAM:      ";
    out.text_of(gb) << " GB\n";
    nb::object gpus = hw.attr("gpus");
    // An empty GPU list prints the single "None" line instead.
    if (bind::truthy(gpus)) {
        for (nb::handle gpu : gpus) {
            out << "  GPU ";
            out.text_of(gpu.attr("index")) << ":    ";
            out.text_of(gpu.attr("name")) << " (";
            out.text_of(gpu.attr("vram_mb")) << " MB)\n";
        }
    } else {
        out << "  GPU:      None (CPU-only mode)\n";
    }
    out << "\n";
    out.write();
    return nb::none();
}

}  // namespace

VELMORA_MODULE(hardware, m) {
    m.doc("Hardware detection: NVIDIA GPUs, system RAM, CPU cores and operating system.");
    bind::Record(m, "GPUInfo", "One detected GPU.",
                 {bind::required("name", "str"), bind::required("vram_mb", "int"),
                  bind::required("compute_capability", "str"), bind::required("index", "int")});
    bind::Record(m, "HardwareProfile", "What the machine offers for running a model.",
                 {bind::required("gpus", "List[GPUInfo]"), bind::required("total_vram_mb", "int"),
                  bind::required("ram_mb", "int"), bind::required("cpu_cores", "int"), bind::required("os", "str"),
                  bind::required("has_cuda", "bool")});
    m.def<detect_gpus>("detect_gpus", "List the NVIDIA GPUs the query tool reports.");
    m.def<detect_ram_mb>("detect_ram_mb", "Total physical RAM in MB (16384 when it cannot be told).");
    m.def<detect_hardware>("detect_hardware", "Detect GPUs, RAM, CPU cores and the operating system.");
    m.def<print_hardware>("print_hardware", "Pretty-print the hardware profile.", bind::arg("hw"));
}
