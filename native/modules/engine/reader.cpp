// velmora.engine.reader: GGUF metadata as a mapping, the ModelSpec derived from it, and its
// report; the whole header (tensor list included) and the facts it states.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "bind/module.h"
#include "bind/report.h"
#include "core/byte_reader.h"
#include "core/gguf.h"
#include "core/gguf_tensors.h"

namespace {

// Requests to a host stream are bounded, whatever length a corrupt file declares.
constexpr size_t kStreamChunk = size_t{1} << 16;

// Any host object with read(n): asked for exactly the bytes still needed, so the stream
// is left just after the item, unless `ahead` lets it hand out a buffer's worth.
class StreamSource final : public core::ByteSource {
public:
    // Binds read once. ahead is set only by read_gguf_header's stream branch.
    explicit StreamSource(nb::handle stream, bool ahead = false) : read_(stream.attr("read")), ahead_(ahead) {}

    // Asks for need bytes, or for room bytes when ahead_ is set; with a 4-byte item and the
    // 65536-byte chunk, ahead_ asks for 65536. A shorter reply is returned as its size. A longer
    // reply raises ValueError, because dst only holds room bytes and, without ahead_, anything
    // past need would consume bytes of the next item.
    size_t read(uint8_t *dst, size_t need, size_t room) override {
        if (ahead_) need = room;
        nb::object chunk = read_(need);
        Py_buffer view;
        // The reply must support the buffer protocol, as bytes and bytearray do. Anything else
        // raises the host's TypeError.
        if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) < 0) bind::raise_pending();
        const auto size = static_cast<size_t>(view.len);
        // The copy happens only when the reply fits, and the view is released before the size
        // check, so the error path raises without holding the buffer.
        if (size <= need) std::memcpy(dst, view.buf, size);
        PyBuffer_Release(&view);
        if (size > need)
            bind::raise(PyExc_ValueError, "read() returned %zu bytes, more than the %zu requested", size, need);
        return size;
    }

private:
    // The bound read method, kept alive for the source's lifetime.
    nb::object read_;
    bool ahead_;
};

// Core failures as the host reports them; `path` names the file for its own errors.
template <class F>
auto host_errors(F &&body, nb::handle path = nb::handle()) {
    // Runs body and maps core exceptions to host ones. ShortRead becomes the struct error,
    // GgufError and GgufTensorError become ValueError, and std::system_error becomes OSError for
    // path. Callers release the GIL only inside body, so it is held again by the time any of these
    // is raised.
    try {
        return body();
    } catch (const core::ShortRead &e) {
        bind::raise_struct_error("%s", e.what());
    } catch (const core::GgufError &e) {
        // NotGguf gets fixed wording, with the path appended through %U when one was given. Other
        // kinds keep the core message.
        if (e.kind() == core::GgufError::Kind::NotGguf) {
            if (!path) bind::raise(PyExc_ValueError, "Not a GGUF file");
            bind::raise(PyExc_ValueError, "Not a GGUF file: %U", path.ptr());
        }
        bind::raise(PyExc_ValueError, "%s", e.what());
    } catch (const core::GgufTensorError &e) {
        bind::raise(PyExc_ValueError, "%s", e.what());
    } catch (const std::system_error &e) {
        // Without a path there is nothing to name in an OSError, so the C++ exception propagates
        // unchanged.
        if (!path) throw;
        bind::raise_os_error(e.code().value(), bind::fs_path(path));
    }
}

// Maps each alternative of the variant to the matching host object. The last branch covers the
// string alternative and decodes it as UTF-8, so invalid bytes raise the host's decode error
// through checked.
nb::object to_host(const core::GgufValue &value) {
    return bind::checked(std::visit(
        [](const auto &v) -> PyObject * {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, uint64_t>) return PyLong_FromUnsignedLongLong(v);
            else if constexpr (std::is_same_v<T, int64_t>) return PyLong_FromLongLong(v);
            else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(v);
            else if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(v);
            else return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
        },
        value));
}

// A type id argument, taken after the stream: any number, truncated; ids outside 32 bits
// are unknown, as the file could never hold them.
uint32_t type_argument(nb::handle vtype) {
    // A non-int number is converted with int(), so 8.9 becomes 8. A non-number is refused through
    // wrong_type, naming vtype.
    nb::object id = nb::borrow(vtype);
    if (!PyLong_Check(id.ptr())) {
        if (!bind::is_number(id)) bind::wrong_type("vtype", id, "int");
        id = bind::to_int(id);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    // -1 is also a valid result, so only a pending error marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) bind::raise_pending();
    // Values too big for long long set overflow. Those, negatives and anything above UINT32_MAX
    // (for example 2**32) all raise "Unknown value type".
    if (overflow || v < 0 || v > UINT32_MAX) bind::raise(PyExc_ValueError, "Unknown value type %S", id.ptr());
    return static_cast<uint32_t>(v);
}

// Each call builds a fresh reader without ahead, so only the string's bytes are requested from the
// stream. The core's bytes are decoded by utf8_text.
nb::object read_string(nb::handle f) {
    StreamSource source(f);
    core::ByteReader in(source, kStreamChunk);
    return bind::utf8_text(host_errors([&] { return core::gguf_read_string(in); }));
}

nb::object read_value(nb::handle f, nb::handle vtype) {
    StreamSource source(f);
    // Converted after the source binds read, so a stream without read fails before a bad vtype is
    // reported.
    const uint32_t type = type_argument(vtype);
    core::ByteReader in(source, kStreamChunk);
    const auto value = host_errors([&] { return core::gguf_read_value(in, type); });
    // An empty optional from the core becomes None.
    return value ? to_host(*value) : nb::none();
}

nb::object skip_value(nb::handle f, nb::handle vtype) {
    StreamSource source(f);
    const uint32_t type = type_argument(vtype);
    core::ByteReader in(source, kStreamChunk);
    // Same order and error mapping as read_value, but the value is consumed and discarded.
    host_errors([&] { core::gguf_skip_value(in, type); });
    return nb::none();
}

// The path in the file-system encoding, refused like the host's open() when it could
// name a different file.
std::string native_path(nb::handle path) {
    // An embedded NUL would end the path early at the C level, so it is refused with the same
    // message the host's open() uses.
    std::string native = bind::fs_path(path);
    if (native.find('\0') != std::string::npos) bind::raise(PyExc_ValueError, "embedded null byte");
    return native;
}

// Keys go through utf8_text and values through to_host. A key that occurs twice keeps the value
// inserted last.
nb::dict metadata_to_host(const core::GgufMetadata &meta) {
    nb::dict result;
    for (const auto &[key, value] : meta)
        if (PyDict_SetItem(result.ptr(), bind::utf8_text(key).ptr(), to_host(value).ptr()) < 0) bind::raise_pending();
    return result;
}

// The GIL is released only around the core file read, which touches no host objects. The dict is
// built after it is taken back.
nb::object read_gguf_metadata(nb::str path) {
    const std::string native = native_path(path);
    const core::GgufMetadata meta = host_errors(
        [&] {
            nb::gil_scoped_release unlocked;
            return core::gguf_read_file(native);
        },
        path);
    return metadata_to_host(meta);
}

// A figure of the header, or None for 0 ("not stated").
nb::object stated(uint64_t value) { return value ? nb::object(nb::int_(value)) : nb::none(); }

// A path (text) is read as a file; anything else as a stream with read(n), which may hand
// out more than the header (a remote reader fetching ranges, say).
nb::object read_gguf_header(nb::handle source) {
    // Only str counts as a path. Bytes paths and path-like objects take the stream branch and must
    // provide read().
    core::GgufHeader header;
    if (PyUnicode_Check(source.ptr())) {
        const std::string native = native_path(source);
        header = host_errors(
            [&] {
                nb::gil_scoped_release unlocked;
                return core::gguf_read_header_file(native);
            },
            source);
    } else {
        // ahead lets each request take the reader's full free room, so a remote source can return
        // a whole range at once.
        StreamSource stream(source, true);
        core::ByteReader in(stream, kStreamChunk);
        header = host_errors([&] { return core::gguf_read_header(in); });
    }
    const core::GgufFacts facts = core::gguf_header_facts(header);
    const core::GgufTensorSummary &t = header.tensors;
    // header_size is the end of the tensor info. data_end is None unless the tensor summary marks
    // it as known, and vocab_size and context_length are None when the header states 0.
    return bind::self_module.attr("GgufHeader")(
        "metadata"_a = metadata_to_host(header.metadata), "n_params"_a = nb::int_(t.n_params),
        "quantisation"_a = bind::utf8_text(facts.quantisation), "size_label"_a = bind::utf8_text(facts.size_label),
        "vocab_size"_a = stated(facts.vocab_size), "context_length"_a = stated(facts.context_length),
        "has_chat_template"_a = nb::bool_(facts.has_chat_template), "header_size"_a = nb::int_(t.info_end),
        "data_offset"_a = nb::int_(t.data_offset),
        "data_end"_a = t.data_end_known ? nb::object(nb::int_(t.data_end)) : nb::none());
}

// The ModelSpec of a file's metadata and size; `file_name` names it when the metadata does not.
nb::object spec_from_metadata(nb::handle meta, nb::handle file_size, nb::handle file_name) {
    // Uses meta's get() and host arithmetic throughout, so any mapping works and big integers keep
    // their exact values.
    nb::object get = meta.attr("get");
    // Floor division by 1048576: a 4,500,000,000-byte file gives 4291 MB.
    nb::object file_size_mb = bind::checked(PyNumber_FloorDivide(file_size.ptr(), nb::int_(1048576).ptr()));

    // str() of the architecture forms the key prefix. With no architecture the keys start with
    // "unknown", which a file normally lacks, so the defaults below apply.
    nb::object arch = bind::checked(PyObject_Str(get("general.architecture", "unknown").ptr()));
    auto model_key = [&](const char *suffix) {
        return bind::checked(PyUnicode_Concat(arch.ptr(), nb::str(suffix).ptr()));
    };
    nb::object zero = nb::int_(0);
    nb::object n_layers = get(model_key(".block_count"), zero);
    nb::object n_embd = get(model_key(".embedding_length"), zero);
    nb::object n_heads = get(model_key(".attention.head_count"), zero);
    // A missing KV head count falls back to the query head count.
    nb::object n_kv_heads = get(model_key(".attention.head_count_kv"), n_heads);
    nb::object context_length = get(model_key(".context_length"), nb::int_(4096));

    // A failed comparison, for example between types that cannot be compared, returns -1 and is
    // raised.
    const int heads_positive = PyObject_RichCompareBool(n_heads.ptr(), zero.ptr(), Py_GT);
    if (heads_positive < 0) bind::raise_pending();
    // With 4096 embedding and 32 heads, head_dim is 4096 // 32 = 128. Zero or negative heads give
    // the default of 128.
    nb::object head_dim =
        heads_positive ? bind::checked(PyNumber_FloorDivide(n_embd.ptr(), n_heads.ptr())) : nb::object(nb::int_(128));

    nb::object n_experts = get(model_key(".expert_count"), zero);
    // The comparison's own result becomes is_moe, so integer counts give a bool. No expert count
    // means 0, which gives False.
    nb::object is_moe = bind::checked(PyObject_RichCompare(n_experts.ptr(), zero.ptr(), Py_GT));

    nb::object file_type = get("general.file_type", zero);
    nb::dict bits_per_weight;
    bits_per_weight[nb::int_(0)] = nb::int_(32);
    bits_per_weight[nb::int_(1)] = nb::int_(16);
    bits_per_weight[nb::int_(2)] = nb::int_(4);
    bits_per_weight[nb::int_(7)] = nb::int_(8);
    bits_per_weight[nb::int_(15)] = nb::float_(4.5);
    // A missing file_type reads as 0 and maps to 32 bits. Any id not in the table maps to 4.
    nb::object bpw = bits_per_weight.attr("get")(file_type, nb::int_(4));

    // The whole file counts as weights.
    nb::object bits = bind::checked(PyNumber_Multiply(file_size_mb.ptr(), nb::int_(8).ptr()));
    nb::object per_billion = bind::checked(PyNumber_Multiply(bpw.ptr(), nb::int_(1000).ptr()));
    nb::object n_params_b = bind::checked(PyNumber_TrueDivide(bits.ptr(), per_billion.ptr()));
    // The host's round() to one digit, so 7.628 becomes 7.6.
    nb::object rounded = bind::import_module("builtins").attr("round")(n_params_b, 1);

    nb::object name = get("general.name", file_name);

    // n_active_params_b is not passed and keeps the record's default.
    return bind::self_module.attr("ModelSpec")("name"_a = name, "file_size_mb"_a = file_size_mb, "n_params_b"_a = rounded,
                                         "n_layers"_a = n_layers, "n_heads"_a = n_heads, "n_kv_heads"_a = n_kv_heads,
                                         "head_dim"_a = head_dim, "context_length"_a = context_length,
                                         "is_moe"_a = is_moe);
}

// read_gguf_metadata is looked up on the module at call time. Metadata is read before stat, so a
// non-GGUF file raises ValueError before any size is taken.
nb::object gguf_to_model_spec(nb::str path) {
    nb::object meta = bind::global(bind::self_module, "read_gguf_metadata")(path);
    struct stat st {};
    const std::string native = native_path(path);
    // A failed stat raises OSError with errno, naming the encoded path.
    if (::stat(native.c_str(), &st) < 0) bind::raise_os_error(errno, native);
    // The base name is taken from the path text as given, not from the encoded bytes.
    nb::object file_name = bind::import_module("os").attr("path").attr("basename")(path);
    return spec_from_metadata(meta, nb::int_(static_cast<int64_t>(st.st_size)), file_name);
}

// The binding checks the argument types. The work is shared with gguf_to_model_spec.
nb::object model_spec_from_metadata(nb::dict meta, nb::int_ file_size, nb::str file_name) {
    return spec_from_metadata(meta, file_size, file_name);
}

nb::object print_model_info(nb::handle spec, std::optional<nb::dict> meta) {
    bind::Report out;
    out << "\n  Model: ";
    out.text_of(spec.attr("name")) << "\n  ----------------------------------------\n  Parameters:  ~";
    out.text_of(spec.attr("n_params_b")) << "B";
    // " (MoE)" is appended to the parameter line only when is_moe is truthy.
    out << (bind::truthy(spec.attr("is_moe")) ? " (MoE)\n" : "\n") << "  Layers:      ";
    out.text_of(spec.attr("n_layers")) << "\n  Heads:       ";
    out.text_of(spec.attr("n_heads")) << " Q / ";
    out.text_of(spec.attr("n_kv_heads")) << " KV\n  Head dim:    ";
    out.text_of(spec.attr("head_dim")) << "\n  Context:     ";
    out.formatted(spec.attr("context_length"), ",") << "\n  File size:   ";
    // MB over 1024, printed to one decimal: 4291 prints as 4.2 GB.
    nb::object gb = bind::checked(PyNumber_TrueDivide(spec.attr("file_size_mb").ptr(), nb::int_(1024).ptr()));
    out.formatted(gb, ".1f") << " GB\n";
    // The architecture line needs a non-empty dict. None or {} prints nothing, and a missing key
    // prints "?".
    if (meta && PyDict_Size(meta->ptr()) > 0) {
        out << "  Architecture: ";
        out.text_of(meta->attr("get")("general.architecture", "?")) << "\n";
    }
    out << "\n";
    out.write();
    return nb::none();
}

}  // namespace

VELMORA_MODULE(reader, m) {
    m.doc(
        "GGUF metadata reader — extract model specs without loading the full model.\n\n"
        "Architecture, layer count, head dimensions and context length are read directly\n"
        "from the file header, in under a second for any file size.");
    m.import_from("velmora.engine.planner", "ModelSpec");
    // Each id from the core enum is exported as a plain int under its name.
    const std::pair<const char *, core::GgufType> types[] = {
        {"GGUF_TYPE_UINT8", core::GGUF_TYPE_UINT8},     {"GGUF_TYPE_INT8", core::GGUF_TYPE_INT8},
        {"GGUF_TYPE_UINT16", core::GGUF_TYPE_UINT16},   {"GGUF_TYPE_INT16", core::GGUF_TYPE_INT16},
        {"GGUF_TYPE_UINT32", core::GGUF_TYPE_UINT32},   {"GGUF_TYPE_INT32", core::GGUF_TYPE_INT32},
        {"GGUF_TYPE_FLOAT32", core::GGUF_TYPE_FLOAT32}, {"GGUF_TYPE_BOOL", core::GGUF_TYPE_BOOL},
        {"GGUF_TYPE_STRING", core::GGUF_TYPE_STRING},   {"GGUF_TYPE_ARRAY", core::GGUF_TYPE_ARRAY},
        {"GGUF_TYPE_UINT64", core::GGUF_TYPE_UINT64},   {"GGUF_TYPE_INT64", core::GGUF_TYPE_INT64},
        {"GGUF_TYPE_FLOAT64", core::GGUF_TYPE_FLOAT64},
    };
    for (const auto &[name, id] : types) m.add(name, nb::int_(static_cast<int>(id)));
    // The three underscore helpers read one item from a host stream that the caller has already
    // positioned.
    m.def<read_string>("_read_string", "Read a GGUF string.", bind::arg("f"));
    m.def<read_value>("_read_value", "Read a GGUF value.", bind::arg("f"), bind::arg("vtype"));
    m.def<skip_value>("_skip_value", "Skip a GGUF value without reading it.", bind::arg("f"), bind::arg("vtype"));
    m.def<read_gguf_metadata>("read_gguf_metadata", "Read all metadata key-value pairs from a GGUF file.",
                              bind::arg("path"));
    m.def<gguf_to_model_spec>("gguf_to_model_spec", "Extract ModelSpec from GGUF file metadata.", bind::arg("path"));
    m.def<print_model_info>("print_model_info", "Pretty-print model info.", bind::arg("spec"),
                            bind::arg("meta") = nb::none());
    bind::Record(m, "GgufHeader", "What a GGUF header states: its metadata and the facts of its tensor list.",
                 {bind::required("metadata", "Dict[str, Any]"), bind::required("n_params", "int"),
                  bind::required("quantisation", "str"), bind::required("size_label", "str"),
                  bind::required("vocab_size", "Optional[int]"), bind::required("context_length", "Optional[int]"),
                  bind::required("has_chat_template", "bool"), bind::required("header_size", "int"),
                  bind::required("data_offset", "int"), bind::required("data_end", "Optional[int]")});
    m.def<read_gguf_header>(
        "read_gguf_header",
        "Read a GGUF file's header, tensor list included, and the facts it states.\n\n"
        "source is a path or a binary stream with read(n) (which may return more than the header).",
        bind::arg("source"));
    m.def<model_spec_from_metadata>(
        "model_spec_from_metadata",
        "Derive a ModelSpec from GGUF metadata and the file's size in bytes; file_name names the\n"
        "model when the metadata does not.",
        bind::arg("meta"), bind::arg("file_size"), bind::arg("file_name"));
}
