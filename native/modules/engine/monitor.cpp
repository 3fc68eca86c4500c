// velmora.engine.monitor: snapshots of CPU, RAM, process and GPU use for a dashboard.
#include <chrono>
#include <string>

#include "bind/module.h"
#include "core/gpu_sample.h"
#include "core/meminfo.h"
#include "core/process.h"

using core::ProcessResult;

namespace {


// Runs `step`; an ordinary error (Exception) is dropped, keeping what it set before.
template <typename Step>
void guarded(Step &&step) {
    // The empty handler swallows the error, and whatever step wrote before it failed stays in
    // place.
    bind::neutral_on_error(step, [](const nb::python_error &) {});
}

// Bytes to MB as the host divides: int / int, correctly rounded.
nb::object bytes_to_mb(nb::handle bytes) {
    // True division always gives a float, so 1572864 bytes give 1.5.
    return bind::checked(PyNumber_TrueDivide(bytes.ptr(), nb::int_(1048576).ptr()));
}

// `value or 0`
nb::object or_zero(nb::object value) { return bind::truthy(value) ? value : nb::int_(0); }

// --- SystemStats ---------------------------------------------------------------------

nb::object to_dict(nb::handle s) {
    // The flat fields are grouped into one nested mapping per area, keyed under "cpu", "ram",
    // "gpu", "process" and "inference".
    nb::dict cpu, ram, gpu, process, inference, out;
    cpu["percent"] = s.attr("cpu_percent");
    cpu["cores"] = s.attr("cpu_cores");
    ram["total_mb"] = s.attr("ram_total_mb");
    ram["used_mb"] = s.attr("ram_used_mb");
    ram["percent"] = s.attr("ram_percent");
    gpu["name"] = s.attr("gpu_name");
    gpu["util_percent"] = s.attr("gpu_util_percent");
    gpu["vram_total_mb"] = s.attr("gpu_vram_total_mb");
    gpu["vram_used_mb"] = s.attr("gpu_vram_used_mb");
    gpu["vram_percent"] = s.attr("gpu_vram_percent");
    gpu["temp_c"] = s.attr("gpu_temp_c");
    gpu["power_w"] = s.attr("gpu_power_w");
    process["ram_mb"] = s.attr("process_ram_mb");
    inference["tokens"] = s.attr("tokens_generated");
    inference["tps"] = s.attr("tokens_per_sec");
    out["timestamp"] = s.attr("timestamp");
    out["cpu"] = cpu;
    out["ram"] = ram;
    out["gpu"] = gpu;
    out["process"] = process;
    out["inference"] = inference;
    return std::move(out);
}

// --- SystemMonitor -------------------------------------------------------------------

nb::object monitor_init(nb::handle self) {
    // Both attributes exist before the import is tried, so an instance without psutil still has
    // them as None.
    self.attr("_psutil") = nb::none();
    self.attr("_process") = nb::none();
    nb::object psutil = bind::optional_import("psutil");
    if (!psutil.is_valid()) return nb::none();
    self.attr("_psutil") = psutil;
    self.attr("_process") = psutil.attr("Process")();
    return nb::none();
}

void read_psutil(nb::handle self, nb::handle psutil, nb::handle stats) {
    // An interval of 0 does not block: the figure covers the time since the previous call.
    stats.attr("cpu_percent") = psutil.attr("cpu_percent")("interval"_a = 0);
    stats.attr("cpu_cores") = or_zero(psutil.attr("cpu_count")());
    nb::object mem = psutil.attr("virtual_memory")();
    // The float MB is made an int to match the int fields of SystemStats.
    stats.attr("ram_total_mb") = bind::to_int(bytes_to_mb(mem.attr("total")));
    stats.attr("ram_used_mb") = bind::to_int(bytes_to_mb(mem.attr("used")));
    stats.attr("ram_percent") = mem.attr("percent");
    // Only the process figure is guarded, so a failing memory_info leaves process_ram_mb at 0.0.
    // Errors in the system figures above still propagate.
    guarded([&] {
        stats.attr("process_ram_mb") = bytes_to_mb(self.attr("_process").attr("memory_info")().attr("rss"));
    });
}

void read_meminfo(nb::handle stats) {
    const std::optional<std::string> text = core::read_meminfo_file();
    // A missing or unreadable meminfo file leaves the RAM fields at 0.
    if (!text) return;
    const core::MeminfoRam ram = core::meminfo_ram(*text);
    // Each field is written only when the parser found it, so a partial file fills what it can.
    if (ram.total_mb) stats.attr("ram_total_mb") = *ram.total_mb;
    if (ram.used_mb) stats.attr("ram_used_mb") = *ram.used_mb;
    if (ram.percent) stats.attr("ram_percent") = *ram.percent;
}

nb::object get_stats(nb::handle self) {
    // The timestamp is wall-clock seconds since the epoch, as a float.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nb::object stats = bind::self_module.attr("SystemStats")("timestamp"_a = now);
    nb::object psutil = self.attr("_psutil");
    if (bind::truthy(psutil)) {
        read_psutil(self, psutil, stats);
    } else {
        // Without psutil, only the core count and, on Linux, RAM are filled. CPU percent and
        // process RAM keep their defaults.
        stats.attr("cpu_cores") = or_zero(bind::import_module("os").attr("cpu_count")());
        if (bind::import_module("platform").attr("system")().equal(nb::str("Linux")))
            guarded([&] { read_meminfo(stats); });
    }
    // The GPU read goes through the instance attribute, so a replacement is used, and it runs on
    // both paths.
    self.attr("_read_gpu_stats")(stats);
    return stats;
}

// Fills the GPU fields from the first GPU the query tool lists; any failure leaves the
// fields not yet read at their defaults.
nb::object read_gpu_stats(nb::handle, nb::handle stats) {
    guarded([&] {
        ProcessResult r;
        {
            nb::gil_scoped_release unlocked;  // other host threads run while the tool does
            r = core::run_process(core::gpu_sample_command(), core::kGpuSampleTimeout);
        }
        // A timeout, a failed start or a non-zero exit leaves every GPU field at its default.
        if (r.outcome != ProcessResult::Outcome::Exited || r.status != 0) return;
        // Output that is not text (undecodable) is a failure like any other.
        bind::checked(PyUnicode_DecodeUTF8(r.out.data(), static_cast<Py_ssize_t>(r.out.size()), nullptr));
        const core::GpuSample gpu = core::parse_gpu_sample(r.out);
        if (gpu.name) stats.attr("gpu_name") = *gpu.name;
        if (gpu.util_percent) stats.attr("gpu_util_percent") = *gpu.util_percent;
        if (gpu.vram_total_mb) stats.attr("gpu_vram_total_mb") = *gpu.vram_total_mb;
        if (gpu.vram_used_mb) stats.attr("gpu_vram_used_mb") = *gpu.vram_used_mb;
        if (gpu.vram_percent) stats.attr("gpu_vram_percent") = *gpu.vram_percent;
        if (gpu.temp_c) stats.attr("gpu_temp_c") = *gpu.temp_c;
        if (gpu.power_w) stats.attr("gpu_power_w") = *gpu.power_w;
    });
    return nb::none();
}

nb::object get_monitor() {
    // The shared monitor is made on the first call and stored in the module's _monitor, which
    // starts as None.
    nb::object monitor = bind::self_module.attr("_monitor");
    if (monitor.is_none()) {
        // SystemMonitor is looked up in the globals, so a replaced class is the one built.
        monitor = bind::global(bind::self_module, "SystemMonitor")();
        bind::self_module.attr("_monitor") = monitor;
    }
    return monitor;
}

}  // namespace

VELMORA_MODULE(monitor, m) {
    m.doc("Hardware Monitor \u2014 real-time system stats for dashboard and adaptive cache.");
    // One float and one int default serve every field; both types are immutable, so sharing them
    // is harmless.
    nb::object no_figure = nb::float_(0.0), no_count = nb::int_(0);
    bind::Record(m, "SystemStats", "Snapshot of system resource usage.",
                 {bind::with_default("timestamp", "float", no_figure),
                  bind::with_default("cpu_percent", "float", no_figure),
                  bind::with_default("cpu_cores", "int", no_count),
                  bind::with_default("ram_total_mb", "int", no_count),
                  bind::with_default("ram_used_mb", "int", no_count),
                  bind::with_default("ram_percent", "float", no_figure),
                  bind::with_default("gpu_name", "str", nb::str("")),
                  bind::with_default("gpu_util_percent", "float", no_figure),
                  bind::with_default("gpu_vram_total_mb", "int", no_count),
                  bind::with_default("gpu_vram_used_mb", "int", no_count),
                  bind::with_default("gpu_vram_percent", "float", no_figure),
                  bind::with_default("gpu_temp_c", "float", no_figure),
                  bind::with_default("gpu_power_w", "float", no_figure),
                  bind::with_default("process_ram_mb", "float", no_figure),
                  bind::with_default("tokens_generated", "int", no_count),
                  bind::with_default("tokens_per_sec", "float", no_figure),
                  bind::with_factory("extra", "Dict[str, Any]", nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)))})
        .method<to_dict>("to_dict", "The snapshot as a nested mapping for display or serialisation.");
    bind::Class(m, "SystemMonitor", "Collects system stats. Call get_stats() for a snapshot.",
                nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))))
        .method<monitor_init>("__init__", "Use psutil when it can be imported.")
        .method<get_stats>("get_stats", "Take a snapshot of system resource use.")
        .method<read_gpu_stats>("_read_gpu_stats", "Fill the GPU fields of stats from the NVIDIA query tool.",
                                bind::arg("stats"));
    m.add("_monitor", nb::none());
    m.def<get_monitor>("get_monitor", "The shared monitor of this process.");
}
