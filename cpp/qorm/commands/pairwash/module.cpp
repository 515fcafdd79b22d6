// qorm.commands.pairwash: cleans a parallel corpus by word counts, with
// optional Unicode normalisation and escaping.  The import steps in order,
// the replacement table and main(), the command line.
#include "qorm/commands/pairwash/pairwash.hpp"

using host::Ref;

namespace qorm::pairwash {

namespace {

// REPLACE_MAP: one-character texts and their replacements, in this order.
bool bind_replace_map(PyObject* m) {
    // Entries go into REPLACE_MAP in this order. Each bracket-like character, the bar and the
    // ampersand becomes a dashed tag, and a tab becomes a single blank.
    static const char* const literal[][2] = {
        {"<", "-LT-"},  {">", "-GT-"},  {"(", "-LRB-"}, {")", "-RRB-"}, {"{", "-LCB-"},
        {"}", "-RCB-"}, {"[", "-LSB-"}, {"]", "-RSB-"}, {"|", "-BAR-"}, {"&", "-AMP-"},
        {"\t", " "},
    };
    // Keys and values both go through compat.to_unicode. exec_module binds compat before this step
    // runs, and unicodedata before that.
    Ref to_unicode = host::global(QSTR("compat"), QSTR("to_unicode"));
    Ref lookup = host::global(QSTR("unicodedata"), QSTR("lookup"));
    Ref map = Ref::steal(PyDict_New());
    // A failed lookup or allocation returns false, which stops exec_module before REPLACE_MAP is
    // bound.
    if (!to_unicode || !lookup || !map) return false;
    // put fails when the key is null, so one check after each call covers both a failed key
    // conversion and a failed value conversion or insert.
    auto put = [&](const Ref& key, const char* value) {
        Ref text = key ? host::call(to_unicode, host::str(value)) : Ref();
        return text && PyDict_SetItem(map.get(), key.get(), text.get()) == 0;
    };
    for (const auto& [key, value] : literal) {
        if (!put(host::call(to_unicode, host::str(key)), value)) return false;
    }
    // The two zero-width characters are reached by their Unicode names, and both map to a blank.
    // REPLACE_MAP is bound only after every entry went in, so any failure leaves the attribute
    // unset.
    return put(host::call(lookup, QSTR("ZERO WIDTH SPACE")), " ") &&
           put(host::call(lookup, QSTR("ZERO WIDTH NO-BREAK SPACE")), " ") && host::bind(m, "REPLACE_MAP", map);
}

// Parses the command line, logs the parsed namespace at debug level, and calls pairWash with every
// parsed field as a keyword argument. The call's result is dropped and None is returned.
PyObject* main_(PyObject*, const host::Args<"main()">&) {
    Ref default_min_length = host::integer(1);
    Ref default_max_length = host::integer(80);
    Ref default_ratio = Ref::steal(PyFloat_FromDouble(9.0));
    host::ArgumentParser parser(QSTR("Clean parallel corpus by length and normalize Unicode chars"));
    // The defaults and the parser are made before any argument is added, so this one check covers
    // all their allocations.
    if (!default_min_length || !default_max_length || !default_ratio || !parser) return nullptr;
    // The str type serves as the converter for the input paths, the output tag and the target
    // directory.
    PyObject* text = host::type_object(&PyUnicode_Type);
    bool built =
        parser.add({QSTR("srcFilePaths")},
            {{"metavar", QSTR("filepath")}, {"nargs", QSTR("+")}, {"type", text}, {"help", QSTR("path of file to clean")}}) &&
        parser.add({QSTR("outTag")},
            {{"metavar", QSTR("output_tag")}, {"type", text}, {"help", QSTR("tag added in name of file to save")}}) &&
        parser.add({QSTR("--min")}, {{"type", host::type_object(&PyLong_Type)},
                              {"default", default_min_length.get()},
                              {"help", QSTR("minimum #words per line (default: %(default)s)")}}) &&
        parser.add({QSTR("--max")}, {{"type", host::type_object(&PyLong_Type)},
                              {"default", default_max_length.get()},
                              {"help", QSTR("maximum #words per line (default: %(default)s)")}}) &&
        parser.add({QSTR("--ratio")},
            {{"type", host::type_object(&PyFloat_Type)},
             {"default", default_ratio.get()},
             {"help", QSTR("upper bound of maximal ratio of #words between each 2 lines (default: %(default)s)")}}) &&
        parser.add({QSTR("--target-directory"), QSTR("-D")},
            {{"type", text},
             {"default", QSTR("./")},
             {"help", QSTR("directory to save the cleaned texts (default: %(default)s)")}}) &&
        parser.add({QSTR("--escape")}, {{"action", QSTR("store_true")},
                                 {"default", Py_False},
                                 {"help", QSTR("escape special characters (default: %(default)s)")}}) &&
        parser.add({QSTR("--normalize")}, {{"action", QSTR("store_true")},
                                    {"default", Py_False},
                                    {"help", QSTR("perform unicode normalization (default: %(default)s)")}});
    // The adds are chained with &&, so the first one that fails stops the rest.
    if (!built) return nullptr;

    // parse_args with no arguments reads sys.argv.
    Ref parsed = host::call_method(parser.get(), QSTR("parse_args"));
    if (!parsed || !host::call_method(host::global(QSTR("logger")), QSTR("debug"), parsed)) return nullptr;
    Ref fields = host::call(host::global(QSTR("vars")), parsed);
    // vars() gives the namespace's own dict. argparse turns "--target-directory" into the key
    // target_directory, so pairWash receives srcFilePaths, outTag, min, max, ratio,
    // target_directory, escape and normalize. The copy keeps the call's keyword dict apart from
    // the namespace.
    Ref keywords = fields ? Ref::steal(PyDict_Copy(fields.get())) : Ref();
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref wash = host::global(QSTR("pairWash"));
    if (!keywords || !empty || !wash || !host::call_with(wash.get(), empty.get(), keywords.get())) return nullptr;
    return host::none().release();
}

// Keeps the progress module and unicodedata.normalize as the import bound them. This needs
// progress and unicodedata already bound in the module.
bool bind_originals() {
    Ref progress = host::global(QSTR("progress"));
    Ref normalize = host::global(QSTR("unicodedata"), QSTR("normalize"));
    if (!progress || !normalize) return false;
    originals.progress.keep(std::move(progress));
    originals.unicodedata_normalize.keep(std::move(normalize));
    return true;
}

bool exec_module(PyObject* m) {
    // Runs first, so that wide_spaces_as_host is settled before any text step. It checks the
    // native list of non-ASCII whitespace against the host's, code point by code point.
    text::check_whitespace();
    for (const char* name : {"argparse", "os", "re", "sys", "unicodedata"}) {
        if (!host::bind_import(m, name, name)) return false;
    }
    // The order matters: bind_originals reads progress and unicodedata, which are bound just
    // before it.
    if (!host::bind_from(m, "reduce", "functools", "reduce") || !host::bind_from(m, "compat", "qorm.common", "compat") ||
        !host::bind_from(m, "logging", "qorm.common", "logging") ||
        !host::bind_from(m, "progress", "qorm.common", "progress") || !bind_originals() || !bind_reader_access())
        return false;
    Ref name = host::global(QSTR("__name__"));
    // pin_attributes comes after every other binding so it pins what they bound. run_main_if_main
    // runs only once the module is complete.
    return host::bind(m, "logger", host::call(host::global(QSTR("logging"), QSTR("getColorLogger")), name)) &&
           bind_replace_map(m) && bind_text_functions(m) && bind_pair_wash(m) && host::add_function<main_>(m) &&
           pin_attributes(m) && host::run_main_if_main(m);
}

}  // namespace

}  // namespace qorm::pairwash

// Registers the module with exec_module as its execution step.
QORM_MODULE(pairwash, nullptr, qorm::pairwash::exec_module)
