// `EventSynthesizer`: event tables to fixed time steps per entity, and synthetic entities back
// in the caller's layout.
#include "native.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "entity_steps.hpp"

namespace {

using namespace velora::native;
using namespace pybind11::literals;

// Resolves the names bound into the module (np, pd, tf, DataFrameModel, DeepStateSpaceModel and
// the others the module definition imports) when called as global("name"); the names are bound to
// it by global.bind(m) when the module is created.
Globals global;
// The class itself, for `super()`, which binds the defining class.
py::handle EventSynthesizer;

// For a time column "t" the start column is "t_0". It belongs to the constant model part, while
// the gap column "t_diff" on the next line belongs to the time-series part (see split_df_model).
py::str start_column(py::handle time_idx) { return py::str(text(time_idx) + "_0"); }
py::str gap_column(py::handle time_idx) { return py::str(text(time_idx) + "_diff"); }
// With config.low_memory truthy, every transformer call gets max_workers=1; otherwise None is
// passed through unchanged.
py::object max_workers_of(py::object self) {
    return truthy(self.attr("config").attr("low_memory")) ? py::object(py::int_(1)) : none();
}

// --- construction ---------------------------------------------------------------------------

// Everything the model needs from the table is checked before anything is built.
void check_table(py::object df, py::object id_idx, py::object time_idx, py::dict roles) {
    // An empty table is refused before the roles are checked, so the later factorizing and layout
    // never see zero rows.
    if (py::len(df) == 0) {
        raise(PyExc_ValueError, "The event table is empty: there is nothing to learn from.");
    }
    // The metadata package checks the role lists against the table's columns before any dtype is
    // read.
    import_module("velora.metadata.roles")
        .attr("check_roles")(df.attr("columns"), id_idx, time_idx, roles);
    // Only the dtype kind of the time column is examined. "i" and "u" integers, "f" floats, "M"
    // date-times and "m" time deltas pass; object, bool ("b") and categorical columns are refused
    // with a hint to parse them.
    const std::string kind = text(df[time_idx].attr("dtype").attr("kind"));
    if (kind.find_first_of("iufMm") == std::string::npos) {
        raise(PyExc_ValueError, "The time column " + text(py::repr(time_idx)) +
                                    " must hold date-times or numbers, not " +
                                    text(df[time_idx].attr("dtype")) +
                                    "; convert it with pd.to_datetime first.");
    }
}

// Validation comes first, so a bad table raises before any attribute is set on self.
void init(py::object self, py::object df, py::object id_idx, py::object time_idx,
          py::object event_cols, py::object const_cols, py::object exog_cols,
          py::object sample_cols, py::object config) {
    // The four role lists go into one dict so that check_table validates them together with the id
    // and time columns.
    py::dict roles;
    roles["event"] = event_cols;
    roles["constant"] = const_cols;
    roles["exogenous"] = exog_cols;
    roles["sample"] = sample_cols;
    check_table(df, id_idx, time_idx, roles);
    // Set through object.__setattr__, which bypasses any __setattr__ in the class chain. columns
    // fixes the caller's column order, which output_columns, no_entities and check_history_columns
    // read later.
    builtin("object").attr("__setattr__")(self, "columns", df.attr("columns"));
    // What the output gives back: integer dtypes that filler rows turn into floats, and the
    // zone of times that are modelled in UTC.
    builtin("object").attr("__setattr__")(self, "_column_dtypes", df.attr("dtypes"));
    // The base model's initializer runs only after the columns and dtypes are stored. super needs
    // the class handle that define_event_synthesizer assigns, so init can run only after the class
    // is built.
    super(EventSynthesizer, self)
        .attr("__init__")(df, id_idx, time_idx, event_cols, const_cols, exog_cols, sample_cols,
                          config);
}

// --- preprocessing --------------------------------------------------------------------------

// Kernels read buffers as contiguous: a strided view (a reversed frame's column) is copied.
template <typename T>
using Contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Allocates a one-dimensional NumPy array of the vector's length and copies the values in, so the
// array owns its data apart from the vector.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A column of the step frame from per-row values, their missing flags and the time dtype:
// starts and gaps of date-times are date-times and time deltas of the same unit.
struct StepColumns {
    // Each holds a NumPy array with one value per laid-out step, in the layout's order.
    py::object start, gap;
};

// starts_and_gaps fills one start per entity and one gap per input row, each with a missing flag;
// the loop then spreads them over the layout, where row < 0 marks a filler step. Example: row =
// [0, 2, -1] for entity 0 gives start = [s0, s0, missing] and gap = [g0, g2, missing].
template <typename Value, typename IsMissing>
StepColumns step_columns(const std::vector<std::int64_t>& codes, Contiguous<Value> time,
                         const velora::kernels::EntitySteps& layout, std::int64_t entities,
                         IsMissing missing, Value missing_value) {
    std::vector<Value> start, gap;
    std::vector<char> start_missing, gap_missing;
    // time.size() is the number of input rows. codes must be in the same row order as time, which
    // step_frame ensures by taking both from the same sorted frame.
    velora::kernels::starts_and_gaps(codes.data(), time.data(), time.size(), entities, missing,
                                     start, start_missing, gap, gap_missing);
    const std::size_t rows = layout.row.size();
    std::vector<Value> start_out(rows), gap_out(rows);
    for (std::size_t o = 0; o < rows; ++o) {
        const std::int64_t row = layout.row[o];
        const std::int64_t entity = layout.entity[o];
        // The start is indexed by entity and the gap by source row, so every step of an entity
        // repeats that entity's start.
        start_out[o] = row >= 0 && !start_missing[entity] ? start[entity] : missing_value;
        gap_out[o] = row >= 0 && !gap_missing[row] ? gap[row] : missing_value;
    }
    return {to_array(start_out), to_array(gap_out)};
}

// Date-times and deltas go through int64 ticks and come back as views in their unit; every other
// numeric kind goes through float64 with NaN for missing.
StepColumns time_step_columns(py::object time, const std::vector<std::int64_t>& codes,
                              const velora::kernels::EntitySteps& layout, std::int64_t entities) {
    const std::string kind = text(time.attr("dtype").attr("kind"));
    if (kind == "M" || kind == "m") {
        // Date-times and deltas as their int64 ticks, NaT being the smallest int64.
        const std::int64_t nat = std::numeric_limits<std::int64_t>::min();
        // view reinterprets the ticks without converting them; Contiguous copies the buffer only
        // when it is strided.
        Contiguous<std::int64_t> ticks = time.attr("to_numpy")().attr("view")("int64");
        auto columns = step_columns<std::int64_t>(
            codes, ticks, layout, entities, [nat](std::int64_t v) { return v == nat; }, nat);
        // np.datetime_data gives (unit, count) and element 0 is the unit, such as "ns". A
        // datetime64[ns] column therefore gives datetime64[ns] starts and timedelta64[ns] gaps.
        std::string unit =
            text(global("np").attr("datetime_data")(time.attr("dtype"))[py::int_(0)]);
        columns.start = columns.start.attr("view")(kind == "M" ? "datetime64[" + unit + "]"
                                                               : "timedelta64[" + unit + "]");
        // Gaps are differences, so they are time deltas even for a date-time column.
        columns.gap = columns.gap.attr("view")("timedelta64[" + unit + "]");
        return columns;
    }
    // Missing values of nullable integer columns become NaN here instead of raising.
    Contiguous<double> values = time.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = NAN);
    auto columns =
        step_columns<double>(codes, values, layout, entities, [](double v) { return v != v; }, NAN);
    // Whole-number times keep their dtype for the start unless filler rows need NaN.
    if (kind != "f" && !layout.has_filler) {
        // Example: an int64 time column with no filler steps keeps int64 starts, while its gaps
        // stay float64. A single filler step leaves the starts float, so that NaN can mark it.
        columns.start = columns.start.attr("astype")(time.attr("dtype"));
    }
    return columns;
}

// Times with a zone as the UTC times they stand for, without the zone, as every reader of
// times converts them.
py::object utc_wall_times(py::object times) {
    // Conversion is delegated to the metadata package; step_frame applies it before any time is
    // laid out.
    return import_module("velora.metadata.value.datetime").attr("utc_wall_times")(times);
}

// And back, into the caller's dtype and zone.
py::object from_utc_wall_times(py::object times, py::object dtype) {
    // Inverse of utc_wall_times, given the dtype of the caller's time column (stored in
    // _column_dtypes at init).
    return import_module("velora.metadata.value.datetime")
        .attr("from_utc_wall_times")(times, dtype);
}

// The events of each entity within the steps kept, from which `sample` draws lengths when
// the model has no end flag. The last frame preprocessed is the one `learn` trained on.
void keep_entity_lengths(py::object self, const velora::kernels::EntitySteps& layout,
                         std::int64_t entities) {
    // One count per entity code, taken from the layout alone. chunk_lengths and longest_generated
    // read this attribute; read_history computes the same counts for a history without storing
    // them.
    builtin("object").attr("__setattr__")(
        self, "entity_lengths", to_array(velora::kernels::events_laid_out(layout, entities)));
}

// Which steps of each window count in the losses ([windows, steps]) and which windows are
// their entity's first ([windows, 1]), for `learn` to weigh the losses by.
void keep_training_windows(py::object self, const velora::kernels::EntitySteps& layout) {
    // The dict is replaced on every call, and is empty when the layout has no counted flags, so
    // weights from an earlier frame never linger.
    py::dict weights;
    if (!layout.counted.empty()) {
        const auto T = static_cast<py::ssize_t>(layout.steps);
        // The laid-out rows divide evenly into windows of T steps. Example: 12 laid-out steps with
        // T = 4 give 3 windows.
        const auto windows = static_cast<py::ssize_t>(layout.row.size()) / T;
        py::array_t<float> counted({windows, T}), first({windows, py::ssize_t{1}});
        for (py::ssize_t o = 0; o < windows * T; ++o) {
            counted.mutable_data()[o] = layout.counted[o] ? 1.0f : 0.0f;
        }
        for (py::ssize_t w = 0; w < windows; ++w) {
            // A window is its entity's first when the window number at its first step is 0.
            first.mutable_data()[w] = layout.window[w * T] == 0 ? 1.0f : 0.0f;
        }
        weights["counted_steps"] = counted;
        weights["first_window"] = first;
    }
    builtin("object").attr("__setattr__")(self, "training_windows", weights);
}

// Chooses, as config.windows says, between one block of at most T steps per entity and overlapping
// or abutting windows. exact is true for chunks, where every entity must get exactly T steps.
velora::kernels::EntitySteps steps_layout(py::object self, const std::vector<std::int64_t>& codes,
                                          std::int64_t entities, py::object max_time_steps,
                                          bool exact) {
    py::object config = self.attr("config");
    const auto rows = static_cast<std::int64_t>(codes.size());
    const auto T = max_time_steps.cast<std::int64_t>();
    if (!truthy(config.attr("windows"))) {
        // rows is the number of events; codes are the entity codes in time order.
        return velora::kernels::entity_steps(codes.data(), rows, entities, T, exact);
    }
    // Windows that start where their predecessors ended abut.
    py::object burn_in = truthy(config.attr("carry_window_state"))
                             ? py::object(py::int_(0))
                             : py::object(config.attr("window_burn_in"));
    // burn_in must be an int of at least 0. The config value is checked here, at preprocessing
    // time.
    if (!py::isinstance<py::int_>(burn_in) || burn_in.cast<std::int64_t>() < 0) {
        raise(PyExc_ValueError,
              "DeepStateConfig.window_burn_in must be a whole number of at "
              "least 0, not " +
                  text(py::repr(burn_in)) + ".");
    }
    return velora::kernels::entity_windows(codes.data(), rows, entities, T,
                                           burn_in.cast<std::int64_t>(), exact);
}

// The levels are the entity id of each step, the window number when the layout has windows, and
// the step number within the entity or window. They are named after the id column, "_window" and
// "_step".
py::object step_index(py::object id_idx, py::object entity_ids,
                      const velora::kernels::EntitySteps& layout) {
    py::list levels, names;
    levels.append(entity_ids);
    names.append(id_idx);
    if (!layout.window.empty()) {
        levels.append(to_array(layout.window));
        names.append("_window");
    }
    levels.append(to_array(layout.step));
    names.append("_step");
    return global("pd").attr("MultiIndex").attr("from_arrays")(levels, "names"_a = names);
}

// An event table as steps: its rows in time order (`work`), laid out by
// `lay_out(codes, entities)` into the steps frame, with the start time and the gaps between
// events in place of the time column. Changes nothing of the model.
struct StepFrame {
    // `source`: the label in `df` of each row of `work`.
    py::object steps, ids, work, codes, source;
    // Number of distinct ids; entity codes run from 0 to entities - 1.
    std::int64_t entities = 0;
    velora::kernels::EntitySteps layout;
};

// lay_out decides how many steps each entity gets. preprocess_df passes one that keeps a block or
// windows per entity; read_history passes one that keeps each entity's latest events.
template <typename LayOut>
StepFrame step_frame(py::object self, py::object df, LayOut lay_out) {
    py::object id_idx = self.attr("id_idx"), time_idx = self.attr("time_idx");
    // Gaps are taken in time order, however the rows arrived; events of one time keep theirs.
    py::dict times;
    // Zoned times are replaced by their UTC wall times before sorting, so events from different
    // zones are ordered by the instant they stand for.
    times[time_idx] = utc_wall_times(df[time_idx]);
    // The stable sort keeps the arrival order of events with equal times. Rows without a time go
    // last, after every timed event.
    py::object sorted = df.attr("assign")(**times).attr("sort_values")(
        time_idx, "kind"_a = "stable", "na_position"_a = "last");
    // The layout's row numbers index positions 0..rows-1, so the old index must be dropped here.
    py::object work = sorted.attr("reset_index")("drop"_a = true);
    // With sort=True the codes follow the sorted ids, so entity code k is the k-th smallest id and
    // ids[k] gives it back. pandas gives a missing id the code -1.
    auto factorized = unpack(global("pd").attr("factorize")(work[id_idx], "sort"_a = true), 2);
    Contiguous<std::int64_t> code_array = factorized[0].attr("astype")("int64");
    StepFrame frame;
    frame.work = work;
    // Taken before reset_index, so source[i] is the caller's index label of work's row i;
    // read_history uses it to name history rows.
    frame.source = sorted.attr("index").attr("to_numpy")();
    frame.codes = code_array;
    frame.ids = factorized[1];
    // A C++ copy of the codes for the layout kernels, which take raw pointers.
    const std::vector<std::int64_t> codes(code_array.data(), code_array.data() + code_array.size());
    frame.entities = static_cast<std::int64_t>(py::len(frame.ids));
    if (frame.entities == 0) {
        raise(PyExc_ValueError, "No row of the event table has an id.");
    }
    frame.layout = lay_out(codes, frame.entities);
    const auto& layout = frame.layout;
    // Computed from work's time column, which is already in time order and in UTC wall times.
    StepColumns time_columns = time_step_columns(work[time_idx], codes, layout, frame.entities);

    py::list time_column;
    time_column.append(time_idx);
    // The time column itself is not laid out; its start and gap columns replace it below.
    py::object body = work.attr("drop")("columns"_a = time_column);
    std::vector<std::int64_t> rows = layout.row;
    if (layout.has_filler) {
        // One all-missing row past the end serves every filler row, typed as reindexing types
        // missing values (integers become floats, text stays text).
        const auto filler = static_cast<std::int64_t>(py::len(work));
        body = body.attr("reindex")(global("pd").attr("RangeIndex")(filler + 1));
        for (auto& row : rows) {
            row = row < 0 ? filler : row;
        }
    }
    // take is positional. reset_index numbers the steps 0..steps-1 before the MultiIndex replaces
    // that index.
    py::object steps = body.attr("take")(to_array(rows)).attr("reset_index")("drop"_a = true);
    // ids holds the factorized uniques, so taking them by entity code gives each step its entity's
    // id.
    py::object entity_ids = frame.ids.attr("take")(to_array(layout.entity));
    set_item(steps, id_idx, entity_ids);
    set_item(steps, start_column(time_idx), time_columns.start);
    set_item(steps, gap_column(time_idx), time_columns.gap);
    steps.attr("index") = step_index(id_idx, entity_ids, layout);
    // Each cluster transforms the whole steps frame in turn, using the state fitted in
    // preprocess_df.
    for (py::handle cluster : self.attr("clusters").attr("values")()) {
        steps = cluster.attr("transform")(steps);
    }
    frame.steps = steps;
    return frame;
}

// The order matters: clusters are fitted before step_frame applies them, and entity_lengths and
// training_windows come from the same layout as the returned steps.
py::object preprocess_df(py::object self, py::object df, py::object max_time_steps,
                         py::object chunk) {
    // A chunk of a table keeps the clusters fitted on the whole table's sample.
    const bool part = truthy(chunk);
    // Clusters are fitted only for a whole table, so every chunk is transformed with the same
    // fitted clusters.
    if (!part) {
        for (py::handle cluster : self.attr("clusters").attr("values")()) {
            cluster.attr("fit")(df);
        }
    }
    // A falsy max_time_steps, None or 0, falls back to the model's own attribute.
    if (!truthy(max_time_steps)) {
        max_time_steps = self.attr("max_time_steps");
    }
    // The lambda captures max_time_steps by reference after its default has been applied, and
    // passes part as the exact flag.
    StepFrame frame =
        step_frame(self, df, [&](const std::vector<std::int64_t>& codes, std::int64_t entities) {
            return steps_layout(self, codes, entities, max_time_steps, part);
        });
    // Both are side effects on self: the last frame preprocessed decides what sampling and
    // training read later.
    keep_entity_lengths(self, frame.layout, frame.entities);
    keep_training_windows(self, frame.layout);
    return frame.steps;
}

// --- the four model parts -------------------------------------------------------------------

py::object part_model(const char* name) {
    // An empty DataFrameModel whose metadata carries only the part's name; add_children fills it.
    return global("DataFrameModel")(global("DataFrameMeta")("name"_a = name));
}

// Each column's model is taken from the whole-table model by name and added under the same name,
// so the parts share model objects with df_model.
void add_children(py::object part, py::object df_model, py::object columns) {
    py::dict children;
    for (py::handle column : columns) {
        children[column] = df_model[column];
    }
    part.attr("update")(children);
}

// Returns (id, const, time_series, exogenous) in that order. The start column joins the constants
// because each entity has one; the gap column joins the events because each event has one.
py::tuple split_df_model(py::object self, py::object df_model) {
    py::object id_model = part_model("id"), const_model = part_model("const"),
               time_series_model = part_model("time_series"),
               exogenous_model = part_model("exogenous");
    py::object time_idx = self.attr("time_idx");
    add_children(id_model, df_model, py::make_tuple(self.attr("id_idx")));
    add_children(exogenous_model, df_model, self.attr("exog_cols"));
    add_children(const_model, df_model, self.attr("const_cols"));
    add_children(time_series_model, df_model, self.attr("event_cols"));
    add_children(const_model, df_model, py::make_tuple(start_column(time_idx)));
    add_children(time_series_model, df_model, py::make_tuple(gap_column(time_idx)));
    return py::make_tuple(id_model, const_model, time_series_model, exogenous_model);
}

// --- synthesis ------------------------------------------------------------------------------

py::object tf(const char* attribute) { return global("tf").attr(attribute); }
// Imported on first use: the module's own names are exactly those it was built with.
py::object randomness(const char* attribute) {
    // The module is imported at call time, not when this module loads.
    return import_module("velora.common.randomness").attr(attribute);
}

// More rows than n are accepted; only a shortfall is refused. n is cast to an unsigned size.
void require_rows(py::object frame, const char* argument, py::object n) {
    if (py::len(frame) < n.cast<std::size_t>()) {
        raise(PyExc_ValueError,
              std::string(argument) + " must hold one row per generated step: " + text(n) +
                  " rows are needed, " + std::to_string(py::len(frame)) + " were given.");
    }
}

// Raises through the package's check when the time-series transformer has not been fitted, naming
// the calling method.
void require_trained(py::object self, const char* method) {
    import_module("velora.transformer.exceptions")
        .attr("check_is_fitted")(self, method, self.attr("df_transformer_time_series"));
}

// mean + noise * std: one draw per latent dimension, as the training losses and `sample_id`
// draw.
py::object posterior_draw(py::object mean, py::object std) {
    // The noise comes from the package's randomness module, so the keyed and phase contexts that
    // callers open (sample_chunk, drawn_chunk) govern it. The noise takes std's shape.
    return mean.attr("__add__")(std.attr("__mul__")(randomness("normal")(tf("shape")(std))));
}

// An id code drawn from the id encoder given its inputs, the id's encoding and the
// constants' ([entities, I] each).
py::object encoded_id_code(py::object self, py::list inputs) {
    // The inputs, [entities, I] each, are joined along the last axis and given a step axis. The
    // encoder sees [entities, 1, I_total] and returns a mean and a standard deviation.
    py::object x = tf("expand_dims")(tf("concat")(inputs, "axis"_a = -1), 1);
    auto moments = unpack(self.attr("id_encoder")(x), 2);
    return posterior_draw(moments[0], moments[1]);
}

// Without an id, the code is drawn through sample_id with one row. With an id, it is encoded from
// the id and, when the constants group reads inputs, from df_const.
py::object id_code(py::object self, py::object id, py::object df_const, py::object max_workers) {
    if (id.is_none()) {
        require_trained(self, "synthesize");
        return self.attr("sample_id")("bs"_a = 1);
    }
    py::object id_idx = self.attr("id_idx");
    py::object code = id;
    // An id column that is a sample column is clustered, so the caller's value is mapped through
    // the cluster's custmap before encoding.
    if (self.attr("sample_cols").contains(id_idx)) {
        code = self.attr("clusters")[id_idx].attr("custmap")[id];
    }
    require_trained(self, "synthesize");
    py::dict column;
    // The id transformer is given a one-row frame holding the id, or its cluster code.
    column[id_idx] = py::make_tuple(code);
    py::object id_frame =
        self.attr("df_transformer_id").attr("transform")(global("pd").attr("DataFrame")(column));
    py::list inputs;
    inputs.append(self.attr("df_value_id").attr("unify_inputs")(id_frame));
    py::object const_group = self.attr("df_value_const");
    // A learned_input_size of 0 means the constants group reads nothing, so df_const is then
    // ignored even when given.
    if (const_group.attr("learned_input_size")().cast<int>() != 0) {
        if (df_const.is_none()) {
            py::list expected;
            for (py::handle child : self.attr("df_model_const").attr("children")) {
                expected.append(child.attr("name"));
            }
            // The message is the established one; the note says it in the caller's terms.
            raise_with_note(PyExc_ValueError,
                            "df_const is None but df_value_const.learned_input_size != 0. "
                            "Ensure that df_const is suppliedwith the column names " +
                                text(expected),
                            "Pass df_const: one row with the entity's constant columns " +
                                text(self.attr("const_cols")) + " and its first time (" +
                                text(py::repr(self.attr("time_idx"))) + " of its first event) as " +
                                text(py::repr(start_column(self.attr("time_idx")))) +
                                ", in the layout preprocess_df(df) gives them.");
        }
        // df_const is transformed as given, so its columns must be the constants transformer's
        // inputs.
        inputs.append(const_group.attr("unify_inputs")(
            self.attr("df_transformer_const")
                .attr("transform")(df_const, "max_workers"_a = max_workers)));
    }
    return encoded_id_code(self, inputs);
}

// Returns None when no exogenous frame is given and the model has no exogenous columns. A frame
// given to a model without exogenous columns is still transformed here.
py::object exogenous_inputs(py::object self, py::object df_exogenous, py::object n,
                            py::object max_workers) {
    if (df_exogenous.is_none()) {
        if (py::len(self.attr("exog_cols")) != 0) {
            raise(PyExc_ValueError,
                  "Exogenous variables used to train the model must also be provided during "
                  "synthesis.");
        }
        return none();
    }
    // Checked before transforming, so a short frame is reported by name.
    require_rows(df_exogenous, "df_exogenous", n);
    return self.attr("df_value_exog")
        .attr("unify_inputs")(self.attr("df_transformer_exog")
                                  .attr("transform")(df_exogenous, "max_workers"_a = max_workers));
}

// The caller's known values in output layout, and where they replace the generated ones.
std::pair<py::object, py::object> overwrite_inputs(py::object self, py::object df_overwrite,
                                                   py::object n, py::object max_workers) {
    if (df_overwrite.is_none()) {
        return {none(), none()};
    }
    require_rows(df_overwrite, "df_overwrite", n);
    py::object transformer = self.attr("df_transformer_time_series");
    // The columns of df_overwrite as given, before any missing input column is added.
    py::list given(df_overwrite.attr("columns"));
    // Every transformer input column the caller left out is set to NaN on df_overwrite, so the
    // transformer sees all its inputs.
    for (py::handle column : transformer.attr("in_columns")) {
        if (!given.contains(column)) {
            set_item(df_overwrite, column, global("np").attr("nan"));
        }
    }
    py::object group = self.attr("df_value_time_series");
    // pass_inputs_to_y puts the transformed inputs into the output layout the generation loop
    // draws in.
    py::object x_overwrite = group.attr("pass_inputs_to_y")(
        transformer.attr("transform")(df_overwrite, "max_workers"_a = max_workers));
    // Where an entity ends is the model's to draw, whatever the caller imposes.
    py::list generated;
    generated.append(self.attr("df_value_time_series").attr("entity_end"));
    // A transformer component with any input column not given has its outputs generated. A
    // component whose inputs are all given is imposed, even where some of its values are NaN.
    for (py::handle component : transformer) {
        bool complete = true;
        for (py::handle column : component.attr("in_columns")) {
            complete = complete && given.contains(column);
        }
        if (!complete) {
            for (py::handle column : component.attr("out_columns")) {
                generated.append(column);
            }
        }
    }
    py::list mask;
    // One flag per output unit, in the group's item order. Example: a given column of width 3
    // followed by a generated one of width 1 gives [True, True, True, False].
    for (py::handle item : group.attr("items")()) {
        const bool imposed = !generated.contains(item[py::int_(0)]);
        const int width = item[py::int_(1)].attr("learned_output_size")().cast<int>();
        for (int i = 0; i < width; ++i) {
            mask.append(py::bool_(imposed));
        }
    }
    return {x_overwrite, tf("constant")(mask, "dtype"_a = tf("bool"))};
}

// Set once by define_event_synthesizer, where it is released so the reference stays for the
// module's life. synthesize, sample_chunk and drawn_chunk pass it to compiled_method.
py::handle decoding_function;

// Association rules in the plain form the compiled decoding keeps in its trace.
py::object traced_rules(py::object association_rules) {
    // Calls the rules package's traced_rules on the association rules before they reach the
    // compiled decoding.
    return import_module("velora.common.rules").attr("traced_rules")(association_rules);
}

// Declared ahead of its definition so that encoded_event_rules can refuse in the calling method's
// name.
[[noreturn]] void refuse_in(const char* method, const std::string& message);

// Rules across events (`velora.rules`) in the encodings of the model's event columns, as the
// generation loop keeps them (`velora.common.values.step_rules`); None for none. A rule the
// model cannot keep is refused before anything is drawn.
py::object encoded_event_rules(py::object self, py::object rules, const char* method) {
    // The bounds come from the fitted time-series transformer. The gap column is passed by name so
    // that rules can refer to the time between events.
    if (rules.is_none()) {
        return none();
    }
    py::object bounds = import_module("velora.transformer.bounds")
                            .attr("ColumnBounds")(self.attr("df_transformer_time_series"));
    try {
        return import_module("velora.common.values.step_rules")
            .attr("encoded_rules")(rules, self.attr("df_value_time_series"), bounds,
                                   gap_column(self.attr("time_idx")));
    } catch (py::error_already_set& error) {
        // Only a ValueError is rewritten as "EventSynthesizer.<method>: ..."; any other Python
        // error propagates unchanged.
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        refuse_in(method, text(error.value()));
    }
}

// Each of `count` entities' steps up to its first terminal event, at most `lengths`.
py::object cut_at_terminal(py::object self, py::object event_rules, py::dict data,
                           py::object lengths, long long count, long long n) {
    // Without rules the lengths pass through untouched.
    if (event_rules.is_none()) {
        return lengths;
    }
    py::object cut = import_module("velora.common.values.step_rules")
                         .attr("terminal_lengths")(event_rules, self.attr("df_value_time_series"),
                                                   data, count, n);
    // Elementwise, so each entity keeps the shorter of its length and its terminal cut.
    return global("np").attr("minimum")(lengths, cut);
}

// Sampled columns of the generated outputs and of the id code's constants, in the encodings
// of the transformed frames.
py::dict decoded(py::object self, py::object y, py::object z_id, py::object association_rules) {
    // Constants are decoded from the id code alone, through the id emission and linear layers.
    py::object id_y = self.attr("id_linear")(self.attr("id_emission")(z_id));
    py::dict data = self.attr("df_value_time_series")
                        .attr("output_tensors")(y, "association_rules"_a = association_rules);
    // Merged into the same dict as the event outputs; a name present in both would take the
    // constants' value.
    data.attr("update")(self.attr("df_value_const").attr("output_tensors")(id_y));
    return data;
}

// With `keys`, each entity's draws are its own (see `velora.common.randomness`).
py::dict decoded_outputs(py::object self, py::object y, py::object z_id,
                         py::object association_rules, py::object keys) {
    // define_event_synthesizer registers this as _decoded_outputs. synthesize calls it with keys
    // None; the sampling paths call it with per-entity keys.
    if (keys.is_none()) {
        return decoded(self, y, z_id, association_rules);
    }
    py::dict data;
    // The keyed context and the decoding phase are nested, so decoding draws stay apart from the
    // id-code draws made under the id phase with the same keys.
    with_context(randomness("keyed")(keys), [&] {
        with_context(randomness("phase")(randomness("DECODING_PHASE")),
                     [&] { data = decoded(self, y, z_id, association_rules); });
    });
    return data;
}

py::object column_values(py::object tensor) {
    // Flattened in row-major order, so a tensor laid out entity by entity and step by step becomes
    // one value per (entity, step), in that order.
    return global("np").attr("ravel")(tensor.attr("numpy")());
}

// The first `rows` decoded values of each column (all of them when `rows` is None).
py::object decoded_frame(py::dict data, py::object columns, py::object rows = none()) {
    py::dict frame;
    for (py::handle column : columns) {
        // slice(None, rows) keeps the first rows values, or all of them when rows is None.
        frame[column] = column_values(data[column])[py::slice(none(), rows, none())];
    }
    return global("pd").attr("DataFrame")(frame);
}

// Steps before the entity's first drawn end flag, or all `n`: the flag of step 0 is never
// read, since an entity ends only after an event.
long generated_length(py::object self, py::dict data, long n) {
    py::object end = self.attr("df_value_time_series").attr("entity_end");
    // Without an end flag, or with stop_at_entity_end off, exactly n events are kept.
    if (end.is_none() || !truthy(self.attr("config").attr("stop_at_entity_end"))) {
        return n;
    }
    Contiguous<float> flags = column_values(data[end]);
    const float* ended = flags.data();
    // Bounded by the flags actually decoded, in case there are fewer than n.
    const long steps = std::min<long>(n, static_cast<long>(flags.size()));
    for (long t = 1; t < steps; ++t) {
        if (ended[t] > 0.5f) {
            return t;
        }
    }
    return n;
}

// Event times from each entity's start (its first given one) and its gaps (missing gaps
// count as none); `entity_of_row` tells the entities of the rows apart.
void rebuild_times(py::object self, py::object& df_synth, py::object entity_of_row) {
    // Example: start 10 and gaps [NaN, 2, 3] give elapsed [0, 2, 5] and times [10, 12, 15];
    // missing gaps count as zero.
    py::object time_idx = self.attr("time_idx");
    // groupby transform "first" gives each row its entity's first non-missing start, so all of an
    // entity's events share one start.
    py::object starts =
        df_synth[start_column(time_idx)].attr("groupby")(entity_of_row).attr("transform")("first");
    py::object gaps = df_synth[gap_column(time_idx)];
    const bool as_deltas = text(gaps.attr("dtype").attr("kind")) == "m";
    // Missing gaps become zero (a zero Timedelta for deltas), and the cumulative sum then runs
    // within each entity only.
    py::object elapsed =
        gaps.attr("fillna")(as_deltas ? global("pd").attr("Timedelta")(0) : py::object(py::int_(0)))
            .attr("groupby")(entity_of_row)
            .attr("cumsum")();
    // `to_datetime`, so that entities without a start still give a date-time column.
    set_item(
        df_synth, time_idx,
        elapsed.attr("__add__")(as_deltas ? global("pd").attr("to_datetime")(starts) : starts));
    // The start and gap columns are removed once the time column is rebuilt, so the column
    // selection never sees them.
    py::list derived;
    derived.append(start_column(time_idx));
    derived.append(gap_column(time_idx));
    df_synth = df_synth.attr("drop")("columns"_a = derived);
}

// Values rounded into the range of an integer dtype, in that dtype, or in its nullable form
// ("Int64" for int64) when a value is missing.
py::object whole_numbers(py::object values, py::object dtype) {
    // Nullable pandas integer dtypes such as Int64 carry numpy_dtype; a plain NumPy dtype has
    // none, so getattr falls back to the dtype itself.
    py::object numpy_dtype =
        global("np").attr("dtype")(builtin("getattr")(dtype, "numpy_dtype", dtype));
    py::object limits = global("np").attr("iinfo")(numpy_dtype);
    // Values are rounded first, then clipped to the dtype's limits: in int8, 2.6 becomes 3 and
    // 300.0 becomes 127. NaN passes both steps unchanged.
    py::object numbers =
        values.attr("round")().attr("clip")(limits.attr("min"), limits.attr("max"));
    if (truthy(numbers.attr("isna")().attr("any")())) {
        const std::string name = text(numpy_dtype);  // "int64", "uint8", ...
        const bool is_unsigned = name[0] == 'u';
        // Example: "int64" keeps "64" after its three letters and becomes "Int64"; "uint8" keeps
        // "8" after its four and becomes "UInt8".
        dtype = py::str((is_unsigned ? "UInt" : "Int") + name.substr(is_unsigned ? 4 : 3));
    }
    return numbers.attr("astype")(dtype);
}

// Rebuilt times are naive (zoned times are modelled in UTC) and their unit follows pandas'
// arithmetic; they come back in the caller's dtype, zone and unit.
void restore_time_dtype(py::object self, py::object& df_synth) {
    py::object time_idx = self.attr("time_idx");
    py::object dtype = self.attr("_column_dtypes")[time_idx];
    py::object times = df_synth[time_idx];
    // Acts only when both the caller's column and the rebuilt one are date-times; numeric and
    // delta times are left as they are.
    if (text(dtype.attr("kind")) != "M" || text(times.attr("dtype").attr("kind")) != "M") {
        return;
    }
    set_item(df_synth, time_idx, from_utc_wall_times(times, dtype));
}

// Filler rows make the caller's integer columns floats before their kind is read; they come
// back as whole numbers in the caller's dtype, or its nullable form where values are missing.
void restore_integer_dtypes(py::object self, py::object& df_synth) {
    // Candidates are columns whose caller dtype is an integer while their current dtype is numeric
    // but not an integer: floats that filler rows or NaN introduced.
    py::object types = global("pd").attr("api").attr("types");
    py::object caller_dtypes = self.attr("_column_dtypes");
    for (py::handle column : df_synth.attr("columns")) {
        // caller_dtypes is the frame's dtypes Series from init, indexed by column; every output
        // column is one of the caller's columns.
        py::object dtype = caller_dtypes[column];
        py::object values = df_synth[column];
        if (!truthy(types.attr("is_integer_dtype")(dtype)) ||
            truthy(types.attr("is_integer_dtype")(values.attr("dtype"))) ||
            !truthy(types.attr("is_numeric_dtype")(values.attr("dtype")))) {
            continue;
        }
        // Example: caller dtype int32 with values [1.0, 2.4] gives [1, 2] in int32; values [1.0,
        // NaN] give Int32 with one missing value.
        set_item(df_synth, column, whole_numbers(values, dtype));
    }
}

// Constants decoded from the one id code sit on the first row, and the other rows of each constant
// column are filled from it. A column whose first value is missing is left as it is.
void fill_constants(py::object self, py::object& df_synth) {
    py::dict first_values;
    for (py::handle column : self.attr("const_cols")) {
        py::object first = df_synth[column].attr("iloc")[py::int_(0)];
        // Missing first values are skipped, since filling with a missing value would fill nothing.
        if (!truthy(global("pd").attr("isna")(first))) {
            first_values[column] = first;
        }
    }
    if (py::len(first_values) > 0) {
        df_synth = df_synth.attr("fillna")(first_values);
    }
}

// A constant sample column is drawn once for the entity (seeded by the caller's id when
// given), so it holds one value on every row.
void decode_clusters(py::object self, py::object id, py::object& df_synth) {
    py::object id_idx = self.attr("id_idx");
    for (py::handle column : self.attr("sample_cols")) {
        // The id column is skipped because synthesize sets the id afterwards from the caller's
        // value.
        if (column.equal(id_idx)) {
            continue;
        }
        py::object cluster = self.attr("clusters")[column];
        if (self.attr("const_cols").contains(column)) {
            // The first row's cluster code decides the value. The seed is the caller's id, or None
            // when no id was given.
            py::object code = df_synth[column].attr("iloc")[py::int_(0)];
            set_item(df_synth, column, cluster.attr("sample")(code, "seed"_a = id));
        } else {
            // Event columns draw each value separately, with no seed.
            set_item(df_synth, column, df_synth[column].attr("apply")(cluster.attr("sample")));
        }
    }
}

// The caller's columns in their order; the id only when it was given, and columns in no role
// (which nothing generates) never.
py::list output_columns(py::object self, py::object id) {
    // Every column in a role is generated; sample columns that are in no role are not.
    py::list generated;
    generated.append(self.attr("time_idx"));
    for (const char* role : {"event_cols", "const_cols", "exog_cols"}) {
        for (py::handle column : self.attr(role)) {
            generated.append(column);
        }
    }
    py::list columns;
    for (py::handle column : self.attr("columns")) {
        // Passing any non-None id (sample passes "synthetic", extend passes the id column) keeps
        // the id column.
        const bool is_id = column.equal(self.attr("id_idx"));
        if (is_id ? !id.is_none() : generated.contains(column)) {
            columns.append(column);
        }
    }
    return columns;
}

// The order is: rules encoded so that a bad rule fails before drawing, inputs checked, the loop
// run, outputs decoded and cut, frames inverse-transformed, times and dtypes restored, clusters
// decoded, columns selected, and expression rules applied last.
py::object synthesize(py::object self, py::object n, py::object produce_nans, py::object id,
                      py::object df_const, py::object df_time_series, py::object df_exogenous,
                      py::object association_rules, py::object expression_rules,
                      py::object df_overwrite, py::object rules) {
    py::object event_rules = encoded_event_rules(self, rules, "synthesize");
    (void)df_time_series;  // accepted for the common interface; events are generated afresh
    // Computed once, so every transformer call of this synthesis uses the same worker setting.
    py::object max_workers = max_workers_of(self);
    // The id code is drawn, and df_const, df_exogenous and df_overwrite are validated, even when n
    // turns out to be 0 or less.
    py::object z_id = id_code(self, id, df_const, max_workers);
    py::object x_exog = exogenous_inputs(self, df_exogenous, n, max_workers);
    auto [x_overwrite, mask] = overwrite_inputs(self, df_overwrite, n, max_workers);
    // An n of 0 or less gives an empty frame of the output columns, each of object dtype as pandas
    // makes them.
    if (n.cast<long>() <= 0) {
        return global("pd").attr("DataFrame")("columns"_a = output_columns(self, id));
    }
    // transition_loop returns a pair; only its second element, the generated outputs, is decoded.
    auto generated =
        unpack(self.attr("transition_loop")(
                   "n"_a = n, "z_id"_a = z_id, "x_exog"_a = x_exog, "x_time_series"_a = none(),
                   "association_rules"_a = association_rules, "x_overwrite"_a = x_overwrite,
                   "mask"_a = mask, "event_rules"_a = event_rules),
               2);
    // No keys are passed, so the decoding draws are not keyed per entity as they are in sample.
    py::dict data = compiled_method(self, decoding_function, "_compiled_decoding")(
        generated[1], z_id, traced_rules(association_rules), none());

    // A one-element array holding the generated length, so that cut_at_terminal treats this single
    // entity like a chunk of count 1.
    py::object length = global("np").attr("full")(1, generated_length(self, data, n.cast<long>()));
    // .item(0) turns the cut length back into a Python int, used as the row bound of
    // decoded_frame.
    py::object rows =
        cut_at_terminal(self, event_rules, data, length, 1, n.cast<long>()).attr("item")(0);
    py::object ts_transformer = self.attr("df_transformer_time_series");
    py::object df_synth = ts_transformer.attr("inverse_transform")(
        decoded_frame(data, ts_transformer.attr("out_columns"), rows),
        "produce_nans"_a = produce_nans, "max_workers"_a = max_workers);
    // All decoded constants are inverse-transformed; they come from the id code, once for the
    // entity rather than per event.
    py::object constants = self.attr("df_transformer_const")
                               .attr("inverse_transform")(
                                   decoded_frame(data, self.attr("df_value_const").attr("_values")),
                                   "max_workers"_a = max_workers);
    // `**frame` in Python unpacks a frame as a mapping of its columns; pybind11 needs a dict.
    df_synth = df_synth.attr("assign")(**py::dict(constants));
    // df_exogenous's columns are assigned as Series, which pandas aligns by index label, not by
    // position.
    if (!df_exogenous.is_none()) {
        df_synth = df_synth.attr("assign")(**py::dict(df_exogenous));
    }
    // All rows share entity 0, so one start and one running sum of gaps give every time.
    rebuild_times(self, df_synth, global("np").attr("zeros")(py::len(df_synth), "int64"));
    restore_time_dtype(self, df_synth);
    // Runs after rebuild_times and before decode_clusters, which reads the constant sample columns
    // from the first row.
    fill_constants(self, df_synth);
    // Raises a bare AssertionError when the model's metadata has no columns.
    if (self.attr("df_meta").attr("columns").is_none()) {
        raise(PyExc_AssertionError);
    }
    decode_clusters(self, id, df_synth);
    if (!id.is_none()) {
        // The caller's id fills every row.
        set_item(df_synth, self.attr("id_idx"), id);
    }
    df_synth = df_synth[output_columns(self, id)];
    // Runs after the column selection, so only output columns are converted, and before the
    // expression rules, so they see the caller's dtypes.
    restore_integer_dtypes(self, df_synth);
    if (!expression_rules.is_none()) {
        for (py::handle rule : expression_rules) {
            df_synth = rule.attr("apply")(df_synth);
        }
    }
    return df_synth;
}

// --- sampling many entities -----------------------------------------------------------------

// What one `sample` call asks for, checked once and shared by its chunks.
struct SampleRequest {
    // Number of entities requested in all; the per-entity arguments must cover this many.
    long long count = 0;
    // Entities generated together, and those drawn: all `count`, or one shard's share.
    long long chunk = 1, begin = 0, end = 0;
    // seed is a Python int shared by all chunks; df_const, lengths and exogenous cover all count
    // entities and each chunk slices them.
    py::object seed, df_const, lengths, exogenous, association_rules, expression_rules,
        produce_nans, event_rules;
};

// Every refusal is a ValueError prefixed "EventSynthesizer.<method>: ".
[[noreturn]] void refuse_in(const char* method, const std::string& message) {
    raise(PyExc_ValueError, std::string("EventSynthesizer.") + method + ": " + message);
}

// Shorthand for refusals raised while checking a sample or sample_chunks request.
[[noreturn]] void refuse(const std::string& message) { refuse_in("sample", message); }

// Any integer (NumPy's too), but not a bool.
long long whole_number(py::handle value, const char* name, long long least,
                       const char* method = "sample") {
    // PyIndex_Check accepts Python and NumPy integers but not floats. bool is an int subclass, so
    // it is excluded explicitly. Example: 3.0 and True are refused, numpy.int64(3) is accepted.
    const bool integer = PyIndex_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!integer || py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>() < least) {
        refuse_in(method, std::string(name) + " must be a whole number of at least " +
                              std::to_string(least) + ", not " + text(py::repr(value)) + ".");
    }
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
}

// Given constants must be the model's own constant columns, with values it has seen.
void check_given_constants(py::object self, py::object df_const, long long count) {
    // The row count must equal count exactly, even when a shard will use only some of the rows.
    if (!py::isinstance(df_const, global("pd").attr("DataFrame")) ||
        static_cast<long long>(py::len(df_const)) != count) {
        refuse("df_const must be a frame of one row per entity: " + std::to_string(count) +
               " rows.");
    }
    py::object const_cols = self.attr("const_cols");
    for (py::handle column : df_const.attr("columns")) {
        // Clustered sample columns are refused: their values are cluster codes.
        if (!const_cols.contains(column) || self.attr("sample_cols").contains(column)) {
            refuse("df_const column " + text(py::repr(column)) +
                   " is not one of the model's constant columns " + text(const_cols) +
                   " (columns given to sample are clustered and cannot be given).");
        }
        py::object model = self.attr("df_model")[column];
        if (!py::isinstance(model,
                            import_module("velora.model.categorical").attr("CategoricalModel"))) {
            continue;
        }
        py::object values = df_const[column].attr("dropna")();
        py::object unseen =
            values[values.attr("isin")(model.attr("categories")).attr("__invert__")()];
        if (py::len(unseen) > 0) {
            refuse("df_const column " + text(py::repr(column)) + " holds values the model never " +
                   "saw: " + text(unseen.attr("unique")().attr("tolist")()) +
                   "; give values seen in training.");
        }
    }
}

// A shard holds whole chunks, as equal a share of them as whole chunks allow, so that every
// chunk, and so every batch the network sums over, is the same whatever the shards.
void take_shard(SampleRequest& request, py::object shard) {
    // Without a shard the request covers entities 0 to count.
    request.begin = 0;
    request.end = request.count;
    if (shard.is_none()) {
        return;
    }
    if (!py::isinstance<py::tuple>(shard) || py::len(shard) != 2) {
        refuse("shard must be a pair (index, shards), not " + text(py::repr(shard)) + ".");
    }
    // The number of shards is checked before the index, so a bad number is reported first.
    const long long shards = whole_number(shard[py::int_(1)], "the number of shards", 1);
    const long long index = whole_number(shard[py::int_(0)], "the shard's index", 0);
    if (index >= shards) {
        refuse("the shard's index must be below the number of shards " + std::to_string(shards) +
               ", not " + std::to_string(index) + ".");
    }
    // Example: count 10 with chunk 3 gives 4 chunks. With 3 shards, shard 0 gets entities 0..3,
    // shard 1 gets 3..6 and shard 2 gets 6..10 (its end of 12 is capped at 10). With 5 shards,
    // shard 0 gets begin = end = 0, an empty share.
    const long long chunks = (request.count + request.chunk - 1) / request.chunk;
    request.begin = std::min(request.count, chunks * index / shards * request.chunk);
    request.end = std::min(request.count, chunks * (index + 1) / shards * request.chunk);
}

// The checks run in a fixed order: trained model, rules, count, chunk size, shard, seed,
// constants, lengths, exogenous frames. Whatever the chunks share is then stored in the request.
SampleRequest sample_request(py::object self, py::object count, py::object seed,
                             py::object df_const, py::object lengths, py::object df_exogenous,
                             py::object association_rules, py::object expression_rules,
                             py::object produce_nans, py::object chunk_size, py::object shard,
                             py::object rules) {
    require_trained(self, "sample");
    SampleRequest request;
    // Encoded before any entity is drawn, so a rule the model cannot keep is refused up front.
    request.event_rules = encoded_event_rules(self, rules, "sample");
    request.count = whole_number(count, "count", 0);
    request.chunk = whole_number(chunk_size, "chunk_size", 1);
    take_shard(request, shard);
    // Without a seed, one integer below 2^32 is drawn from a fresh NumPy generator, and all chunks
    // of this request share it.
    request.seed = seed.is_none() ? global("np").attr("random").attr("default_rng")().attr(
                                        "integers")(py::int_(1LL << 32))
                                  : py::int_(whole_number(seed, "seed", 0));
    if (!df_const.is_none()) {
        check_given_constants(self, df_const, request.count);
        // The index is reset so that rows are numbered 0..count-1, like the entity numbers.
        df_const = df_const.attr("reset_index")("drop"_a = true);
    }
    if (!lengths.is_none()) {
        py::object array = global("np").attr("asarray")(lengths);
        // The dtype must be of signed integer kind ("i"); unsigned or float arrays are refused.
        // min is read only when count is positive, since an empty array has no minimum.
        if (static_cast<long long>(py::len(array)) != request.count ||
            (request.count > 0 && (text(array.attr("dtype").attr("kind")) != "i" ||
                                   array.attr("min")().cast<long long>() < 1))) {
            refuse("lengths must hold one whole number of at least 1 per entity: " +
                   std::to_string(request.count) + " numbers.");
        }
        // Stored as int64, so the per-chunk slices and the max taken in sample_chunk are integers.
        lengths = array.attr("astype")("int64");
    }
    const bool exogenous = py::len(self.attr("exog_cols")) != 0;
    // Exogenous frames must be given exactly when the model has exogenous columns.
    if (exogenous != !df_exogenous.is_none()) {
        refuse(exogenous ? "the model has exogenous columns " + text(self.attr("exog_cols")) +
                               ": give df_exogenous, one frame of them per entity."
                         : "the model has no exogenous columns: leave df_exogenous out.");
    }
    if (exogenous && static_cast<long long>(py::len(df_exogenous)) != request.count) {
        refuse("df_exogenous must hold one frame per entity: " + std::to_string(request.count) +
               " frames.");
    }
    request.df_const = df_const;
    request.lengths = lengths;
    request.exogenous = df_exogenous;
    request.association_rules = association_rules;
    request.expression_rules = expression_rules;
    request.produce_nans = produce_nans;
    return request;
}

// A positional slice with a fresh index 0..count-1, whatever the frame's own index.
py::object rows_of(py::object frame, long long first, long long count) {
    return frame.attr("iloc")[py::slice(first, first + count, 1)].attr("reset_index")("drop"_a =
                                                                                          true);
}

// The caller's constants in the encodings of the transformed constant columns (float32
// arrays by column name), for every column whose transformer it gives all inputs of.
py::dict encoded_constants(py::object self, py::object given) {
    py::dict inputs;
    for (py::handle component : self.attr("df_transformer_const")) {
        bool complete = true;
        for (py::handle column : component.attr("in_columns")) {
            complete = complete && given.attr("columns").contains(column);
        }
        if (!complete) {
            continue;
        }
        // Each component transforms its own copy, so nothing one component does to the frame
        // reaches the next.
        py::object encoded = component.attr("transform")(given.attr("copy")());
        for (py::handle column : component.attr("out_columns")) {
            inputs[column] = encoded[column].attr("to_numpy")(
                "dtype"_a = "float32", "na_value"_a = global("np").attr("nan"));
        }
    }
    return inputs;
}

// Rows of given constants scored against every training entity at once: memory grows with
// rows x entities x outputs.
constexpr long long rows_per_pass = 64;

// A training entity's id code for each row of constants, drawn with probability proportional
// to the likelihood its decoded constants give that row (every training entity equally likely
// beforehand), then a draw from its posterior.
// A chunk's id codes and, where each was drawn from a training entity's posterior and lengths
// are to follow it, that entity's row (None otherwise).
struct IdCodes {
    // One id code per entity of the chunk, shaped as encoded_id_code returns them.
    py::object codes;
    // The training-entity row behind each code when lengths are to follow it, otherwise None.
    py::object rows;
};

bool lengths_follow_id_codes(py::object self) {
    // Read from the config on each call.
    return truthy(self.attr("config").attr("lengths_follow_id_codes"));
}

// As `sample_id` draws them from the training entities' posteriors, keeping which entity.
IdCodes training_entity_codes(py::object self, py::object codes, long long count) {
    // codes[0] holds one mean per training entity, so its length is the number of training
    // entities. Rows are drawn uniformly among them and kept for chunk_lengths.
    py::object rows = randomness("integers")(count, py::len(codes[py::int_(0)]));
    return {self.attr("training_id_code")(rows), rows};
}

// Each given row scores every training entity by the negated sum of its reconstruction losses. One
// entity per row is drawn with those logits, and that entity's posterior mean and deviation give
// the code.
IdCodes matching_id_codes(py::object self, py::object codes, py::dict inputs, long long count) {
    py::object mu = codes[py::int_(0)], sigma = codes[py::int_(1)];
    // Constants are decoded from each training entity's mean code, not from a draw, giving one
    // prediction per training entity, [entities, width].
    py::object y =
        tf("squeeze")(self.attr("id_linear")(self.attr("id_emission")(mu)), "axis"_a = 1);
    py::object entities = tf("shape")(y)[py::int_(0)], width = tf("shape")(y)[py::int_(1)];
    py::object group = self.attr("df_value_const");
    py::list logits;
    // Rows go in passes of rows_per_pass to bound memory. Example: count 150 gives passes of 64,
    // 64 and 22 rows.
    for (long long first = 0; first < count; first += rows_per_pass) {
        const long long rows = std::min(rows_per_pass, count - first);
        py::dict columns;
        for (auto [name, values] : inputs) {
            // Each given column's slice is reshaped to [rows, 1] and broadcast to [rows,
            // entities], pairing every row with every training entity.
            py::object part = tf("constant")(values[py::slice(first, first + rows, 1)]);
            columns[name] = tf("broadcast_to")(tf("reshape")(part, py::make_tuple(rows, 1)),
                                               py::make_tuple(rows, entities));
        }
        py::object y_rows =
            tf("broadcast_to")(tf("expand_dims")(y, 0), py::make_tuple(rows, entities, width));
        py::dict losses = group.attr("loss")(y_rows, columns);
        py::list terms;
        for (auto item : inputs) {
            // Only the losses of the given columns are summed, each read under
            // "<column>_reconstruction_loss".
            terms.append(losses[py::str(text(item.first) + "_reconstruction_loss")]);
        }
        logits.append(tf("negative")(tf("add_n")(terms)));
    }
    // The logits of all passes are joined along the rows, giving [count, entities] before one
    // categorical draw per row.
    py::object chosen = randomness("categorical")(tf("concat")(logits, "axis"_a = 0));
    // Both moments are gathered for the chosen entities, and posterior_draw then makes the draw.
    return {posterior_draw(tf("gather")(mu, chosen), tf("gather")(sigma, chosen)), chosen};
}

// Without the training entities' codes: the id encoder's code given the constants, the id and
// the constants not given unknown.
py::object encoder_id_codes(py::object self, py::dict inputs, long long count) {
    // A float32 NaN per entity stands in for every id input, since the id is unknown.
    py::object unknown = global("np").attr("full")(count, global("np").attr("nan"), "float32");
    py::dict id_inputs;
    for (py::handle name : self.attr("df_value_id")) {
        id_inputs[name] = unknown;
    }
    py::list parts;
    parts.append(self.attr("df_value_id").attr("unify_inputs")(id_inputs));
    parts.append(self.attr("df_value_const").attr("unify_inputs")(inputs));
    return encoded_id_code(self, parts);
}

// Id codes of a chunk's entities: drawn as `synthesize` draws them, or given the caller's
// constants.
IdCodes chunk_id_codes(py::object self, long long count, py::object given) {
    // Decision order: with no usable constants, a training entity's code with its row when follow
    // is set and training codes exist, else sample_id. With constants but no training codes, the
    // encoder's code. With both, a match against the training entities.
    py::dict inputs = given.is_none() ? py::dict() : encoded_constants(self, given);
    py::object codes = py::getattr(self, "training_id_codes", none());
    const bool follow = lengths_follow_id_codes(self);
    // inputs is empty when nothing is given or when no constant transformer has all its inputs in
    // given; both cases fall back to draws that ignore constants.
    if (py::len(inputs) == 0) {
        if (follow && !codes.is_none()) {
            return training_entity_codes(self, codes, count);
        }
        return {self.attr("sample_id")("bs"_a = count), none()};
    }
    if (codes.is_none()) {
        return {encoder_id_codes(self, inputs, count), none()};
    }
    IdCodes matched = matching_id_codes(self, codes, inputs, count);
    // The rows are passed on only when lengths are to follow the id codes.
    return {matched.codes, follow ? matched.rows : none()};
}

// Encoded exogenous rows of a chunk's entities, [entities, n, I].
py::object chunk_exogenous(py::object self, py::list frames, long long n) {
    py::list encoded;
    // Each frame must hold at least n rows. Only its first n are encoded, giving [n, I] per entity
    // and [entities, n, I] once stacked.
    for (py::handle frame : frames) {
        py::object rows = py::reinterpret_borrow<py::object>(frame);
        require_rows(rows, "every frame of df_exogenous", py::int_(n));
        encoded.append(
            exogenous_inputs(self, rows_of(rows, 0, n), py::int_(n), max_workers_of(self)));
    }
    return tf("stack")(encoded);
}

// Each entity's number of events: the caller's, where the model draws its end flag (never
// before the first event), or drawn from the training entities' lengths: that of the training
// entity its id code came from where `id_rows` says which.
py::object chunk_lengths(py::object self, const SampleRequest& request, py::dict data,
                         py::object numbers, py::object id_rows, long long first, long long count,
                         long long n) {
    // Precedence: the caller's lengths first, then the end flag unless
    // config.lengths_from_training is set, then the lengths of training entities.
    py::object np = global("np");
    if (!request.lengths.is_none()) {
        return request.lengths[py::slice(first, first + count, 1)];
    }
    py::object end = self.attr("df_value_time_series").attr("entity_end");
    if (!end.is_none() && !truthy(self.attr("config").attr("lengths_from_training"))) {
        // The flags are reshaped to [count, n], which relies on data's entity-major order.
        py::object flags = data[end].attr("numpy")().attr("reshape")(count, n);
        py::object ended = flags.attr("__gt__")(0.5);
        // Step 0 is never an end, so an entity ended by its flag has at least one event. Example:
        // flags [0.9, 0.1, 0.8, 0.9] with n = 4 give length 2; with no flag above 0.5 after step 0
        // the length is n.
        set_item(ended, py::make_tuple(py::slice(none(), none(), none()), 0), py::bool_(false));
        py::object any = ended.attr("any")("axis"_a = 1);
        return np.attr("where")(any, ended.attr("argmax")("axis"_a = 1), n);
    }
    py::object seen = self.attr("entity_lengths");
    // id_rows indexes the training entities in the same order as entity_lengths, so each entity
    // takes its source entity's length, capped at n.
    if (!id_rows.is_none()) {
        // One length per training entity, in the order of their kept id codes.
        return np.attr("minimum")(seen.attr("take")(id_rows.attr("numpy")()), n);
    }
    // The lengths are sorted, so a uniform number picks a quantile of the training lengths.
    py::object share = np.attr("sort")(seen).attr("astype")("int64");
    // One uniform number per entity from its key, so that lengths too are the entity's own.
    py::object keys = randomness("entity_keys")(request.seed, numbers).attr("astype")("float64");
    // For keys below 2^32, column 1 of an entity's key divided by 2^32 gives u in [0, 1). Example:
    // lengths [3, 5, 9, 12] with u = 0.6 give index 2 and length 9.
    py::object u = keys[py::make_tuple(py::slice(none(), none(), none()), 1)].attr("__truediv__")(
        4294967296.0);
    py::object at = u.attr("__mul__")(py::len(share)).attr("astype")("int64");
    return np.attr("minimum")(share[at], n);
}

// Sample columns drawn from their clusters, each draw seeded by the entity's number (and, for
// event columns, the event's): a constant column keeps one value through its entity. Without
// `constants_too`, constant columns are left as they are (an entity's own values).
void decode_entity_clusters(py::object self, py::object& df_synth, py::object seed,
                            py::object entity_numbers, bool constants_too = true) {
    // The seeds tie each draw to the request seed and the global entity number, so an entity gets
    // the same values in any chunk or shard.
    py::object id_idx = self.attr("id_idx");
    // cumcount numbers each entity's rows 0, 1, 2, ... in row order, which is the event's step
    // within its entity.
    py::list steps = df_synth.attr("groupby")(entity_numbers).attr("cumcount")().attr("tolist")();
    py::list numbers = entity_numbers.attr("tolist")();
    for (py::handle column : self.attr("sample_cols")) {
        if (column.equal(id_idx)) {
            continue;
        }
        py::object cluster = self.attr("clusters")[column];
        const bool constant = self.attr("const_cols").contains(column);
        if (constant && !constants_too) {
            continue;
        }
        py::list codes = df_synth[column].attr("tolist")(), drawn;
        // One cluster draw per row, each with its own seed. A constant column's seed leaves out
        // the step, so every row of an entity gets the same value.
        for (std::size_t row = 0; row < py::len(codes); ++row) {
            py::object draw_seed = constant
                                       ? py::object(py::make_tuple(seed, numbers[row]))
                                       : py::object(py::make_tuple(seed, numbers[row], steps[row]));
            drawn.append(cluster.attr("sample")(codes[row], "seed"_a = draw_seed));
        }
        set_item(df_synth, column, drawn);
    }
}

py::object synthetic_ids(py::object numbers, long long count) {
    // The width is 4, or the digit count of count when that is larger. Example: count 12000 gives
    // width 5, so entity 0 becomes "synthetic-00001"; count 10 gives "synthetic-0001".
    const int width = std::max<int>(4, static_cast<int>(std::to_string(count).size()));
    py::list ids;
    for (py::handle number : numbers) {
        // Numbers are 0-based and ids 1-based; a number below count never has more digits than
        // width.
        std::string digits = std::to_string(number.cast<long long>() + 1);
        ids.append(py::str("synthetic-" +
                           std::string(width - std::min<int>(width, digits.size()), '0') + digits));
    }
    return ids;
}

// Trained on windows, the model generates entities as long as the longest it saw.
long long longest_generated(py::object self) {
    // With windows, max_time_steps bounds a window rather than an entity, so the longest entity
    // kept at preprocessing is used instead.
    return truthy(self.attr("config").attr("windows"))
               ? self.attr("entity_lengths").attr("max")().cast<long long>()
               : self.attr("max_time_steps").cast<long long>();
}

// Entities `first` .. `first + count - 1` of a request, in the caller's layout with their ids.
py::object sample_chunk(py::object self, const SampleRequest& request, long long first,
                        long long count) {
    py::object np = global("np"), pd = global("pd");
    // The rows of the chunk carry global entity numbers first..first+count-1. Their keys come from
    // the request seed and the number alone, so no draw depends on chunking.
    py::object numbers = np.attr("arange")(first, first + count);
    // The keys reach the generation loop and the decoding as uint32 tensors.
    py::object keys =
        tf("constant")(randomness("entity_keys")(request.seed, numbers), "dtype"_a = tf("uint32"));
    py::object given =
        request.df_const.is_none() ? none() : rows_of(request.df_const, first, count);
    // Steps generated for the whole chunk: the longest caller length in the chunk, or
    // longest_generated. Shorter entities are cut afterwards.
    const long long n =
        request.lengths.is_none()
            ? longest_generated(self)
            : request.lengths[py::slice(first, first + count, 1)].attr("max")().cast<long long>();
    IdCodes id_codes;
    // Id codes are drawn under the entity keys in the id phase, apart from the draws of generation
    // and decoding.
    with_context(randomness("keyed")(keys), [&] {
        with_context(randomness("phase")(randomness("ID_PHASE")),
                     [&] { id_codes = chunk_id_codes(self, count, given); });
    });
    py::object z_id = id_codes.codes;
    py::object frames = request.exogenous.is_none()
                            ? none()
                            : py::object(request.exogenous[py::slice(first, first + count, 1)]);
    // One frame per entity, each of at least n rows.
    py::object x_exog = frames.is_none() ? none() : chunk_exogenous(self, py::list(frames), n);
    py::object rules = request.association_rules;
    // Positional arguments: steps, id codes, keys, exogenous inputs, association rules, two Nones
    // for the forced inputs and mask that drawn_chunk supplies, and the event rules.
    auto generated = unpack(self.attr("sample_steps")(n, z_id, keys, x_exog, rules, none(), none(),
                                                      request.event_rules),
                            2);
    py::dict data = compiled_method(self, decoding_function, "_compiled_decoding")(
        generated[1], z_id, traced_rules(rules), keys);

    // Lengths are chosen first, then cut where rules end an entity at a terminal event.
    py::object lengths = cut_at_terminal(
        self, request.event_rules, data,
        chunk_lengths(self, request, data, numbers, id_codes.rows, first, count, n), count, n);
    // Example: lengths [2, 3] give entity_of_row [0, 0, 1, 1, 1].
    py::object entity_of_row = np.attr("repeat")(np.attr("arange")(count), lengths);
    // Step t of entity e is kept when t < lengths[e], flattened entity by entity to match the
    // decoded frame's rows. Example: n = 4 with lengths [2, 3] keeps steps 0 and 1 of entity 0 and
    // steps 0, 1 and 2 of entity 1.
    py::object kept = np.attr("less")(np.attr("arange")(n).attr("reshape")(1, n),
                                      lengths.attr("reshape")(count, 1))
                          .attr("ravel")();
    py::object max_workers = max_workers_of(self);
    py::object ts_transformer = self.attr("df_transformer_time_series");
    py::object steps = decoded_frame(data, ts_transformer.attr("out_columns"));
    py::object df_synth = ts_transformer.attr("inverse_transform")(
        steps[kept].attr("reset_index")("drop"_a = true), "produce_nans"_a = request.produce_nans,
        "max_workers"_a = max_workers);
    py::object constants = self.attr("df_transformer_const")
                               .attr("inverse_transform")(
                                   decoded_frame(data, self.attr("df_value_const").attr("_values")),
                                   "max_workers"_a = max_workers);
    // Given constants replace their decoded values entity by entity; to_numpy avoids index
    // alignment between the two frames.
    if (!given.is_none()) {
        for (py::handle column : given.attr("columns")) {
            set_item(constants, column, given[column].attr("to_numpy")());
        }
    }
    // Repeated per event and renumbered so that they line up with df_synth's index.
    df_synth = df_synth.attr("assign")(
        **py::dict(constants.attr("take")(entity_of_row).attr("reset_index")("drop"_a = true)));
    if (!frames.is_none()) {
        // Each entity's exogenous frame gives its first length rows, concatenated in entity order
        // to match df_synth.
        py::list rows, entity_frames(frames);
        py::list length_list = lengths.attr("tolist")();
        for (std::size_t i = 0; i < py::len(length_list); ++i) {
            rows.append(rows_of(entity_frames[i], 0, length_list[i].cast<long long>()));
        }
        df_synth =
            df_synth.attr("assign")(**py::dict(pd.attr("concat")(rows, "ignore_index"_a = true)));
    }
    rebuild_times(self, df_synth, entity_of_row);
    restore_time_dtype(self, df_synth);
    // The global entity number of each row, which decode_entity_clusters uses to seed its draws.
    py::object entity_numbers = numbers.attr("take")(entity_of_row);
    decode_entity_clusters(self, df_synth, request.seed, entity_numbers);
    // Ids come from the global numbers and the request's total count, so they have the same width
    // in every chunk and shard.
    set_item(df_synth, self.attr("id_idx"),
             pd.attr("Series")(synthetic_ids(numbers, request.count))
                 .attr("take")(entity_of_row)
                 .attr("to_numpy")());
    // Any non-None value keeps the id column.
    df_synth = df_synth[output_columns(self, py::str("synthetic"))];
    restore_integer_dtypes(self, df_synth);
    if (!request.expression_rules.is_none()) {
        for (py::handle rule : request.expression_rules) {
            df_synth = rule.attr("apply")(df_synth);
        }
    }
    return df_synth;
}

// The request's entities, drawn chunk by chunk as they are asked for.
py::object chunks_of(py::object self, const SampleRequest& request) {
    // The request is captured by value, so the returned Python iterator does not depend on the
    // caller's SampleRequest. A chunk is drawn only when the iterator is advanced.
    py::cpp_function draw_chunk([self, request](long long first) {
        // The last chunk of the share is shorter when end - first is below the chunk size.
        return sample_chunk(self, request, first, std::min(request.chunk, request.end - first));
    });
    // Starts step by the chunk size from begin, which take_shard keeps a multiple of it, so the
    // chunk boundaries match those of an unsharded call.
    return builtin("map")(draw_chunk, builtin("range")(request.begin, request.end, request.chunk));
}

py::object sample_chunks(py::object self, py::object count, py::object seed, py::object df_const,
                         py::object lengths, py::object df_exogenous, py::object association_rules,
                         py::object expression_rules, py::object produce_nans,
                         py::object chunk_size, py::object shard, py::object rules) {
    // Validation happens when this is called; drawing waits until the result is iterated.
    return chunks_of(
        self, sample_request(self, count, seed, df_const, lengths, df_exogenous, association_rules,
                             expression_rules, produce_nans, chunk_size, shard, rules));
}

// An empty frame in the output layout, each column of the dtype a sampled one has: the
// caller's, but text for the synthetic ids; so that it joins other samples unchanged.
py::object no_entities(py::object self) {
    // Used only when no chunk was drawn, so that concatenating it with other samples keeps the
    // caller's dtypes.
    py::object pd = global("pd");
    py::object dtypes = self.attr("_column_dtypes");
    py::dict columns;
    for (py::handle column : output_columns(self, py::str("synthetic"))) {
        // Synthetic ids are strings, so the id column is typed "str" whatever the caller's id
        // dtype.
        py::object dtype = column.equal(self.attr("id_idx")) ? py::object(py::str("str"))
                                                             : py::object(dtypes[column]);
        columns[column] = pd.attr("Series")("dtype"_a = dtype);
    }
    return pd.attr("DataFrame")(columns);
}

py::object sample(py::object self, py::object count, py::object seed, py::object df_const,
                  py::object lengths, py::object df_exogenous, py::object association_rules,
                  py::object expression_rules, py::object produce_nans, py::object chunk_size,
                  py::object shard, py::object rules, py::object progress) {
    // Validated once; the chunks are then drawn in order and concatenated.
    SampleRequest request =
        sample_request(self, count, seed, df_const, lengths, df_exogenous, association_rules,
                       expression_rules, produce_nans, chunk_size, shard, rules);
    py::object chunks = chunks_of(self, request);
    // The bar's total is the number of entities in this call's share; the bar is disabled unless
    // progress is truthy.
    py::object bar = import_module("tqdm").attr("tqdm")(
        "total"_a = request.end - request.begin, "unit"_a = "entities", "desc"_a = "Sampling",
        "disable"_a = !truthy(progress));
    py::list frames;
    for (py::handle frame : chunks) {
        frames.append(frame);
        // Advances by the number of distinct ids in the chunk.
        bar.attr("update")(frame[self.attr("id_idx")].attr("nunique")());
    }
    bar.attr("close")();
    // No frames means begin equals end: count 0, or a shard past the last chunk.
    if (py::len(frames) == 0) {
        return no_entities(self);
    }
    // The chunks are concatenated with a fresh 0-based index.
    return global("pd").attr("concat")(frames, "ignore_index"_a = true);
}

// --- continuing real entities ---------------------------------------------------------------

// The column that numbers the draws `extend` and `impute` give of each entity.
constexpr const char* draw_column = "draw";

py::list names_of(py::object columns) {
    // Copies any iterable of column labels into a list, the form a frame accepts for selecting
    // several columns.
    py::list names;
    for (py::handle column : columns) {
        names.append(column);
    }
    return names;
}

// The model's columns a history must hold: the id, the time and every column in a role.
py::list history_columns(py::object self) {
    // Columns in no role are not required.
    py::list required;
    required.append(self.attr("id_idx"));
    required.append(self.attr("time_idx"));
    for (const char* role : {"event_cols", "const_cols", "exog_cols"}) {
        for (py::handle column : self.attr(role)) {
            required.append(column);
        }
    }
    return required;
}

// Missing columns are reported before unknown ones. "draw" is refused even if the training table
// had it, since extend and impute add a column of that name.
void check_history_columns(py::object self, py::object history, const char* method) {
    py::list absent, unknown;
    py::object given = history.attr("columns");
    for (py::handle column : history_columns(self)) {
        if (!given.contains(column)) {
            absent.append(column);
        }
    }
    for (py::handle column : given) {
        if (!self.attr("columns").contains(column) || text(column) == draw_column) {
            unknown.append(column);
        }
    }
    if (py::len(absent) != 0) {
        refuse_in(method, "the history lacks the columns " + text(absent) +
                              "; give the columns of the table the model was trained on.");
    }
    if (py::len(unknown) != 0) {
        refuse_in(method, "the history has columns the model was not trained on: " + text(unknown) +
                              "; leave them out.");
    }
}

// The history's times in the kind the model was trained on, every event with one.
py::object history_times(py::object self, py::object history, const char* method) {
    py::object pd = global("pd");
    py::object time_idx = self.attr("time_idx");
    py::object times = history[time_idx];
    const std::string trained = text(self.attr("_column_dtypes")[time_idx].attr("kind"));
    const std::string given = text(times.attr("dtype").attr("kind"));
    py::object parsed = times;
    // A date-time model reads text or numbers through pd.to_datetime with mixed formats. A numeric
    // model reads anything not already numeric through pd.to_numeric. With errors="coerce", values
    // that fail become missing instead of raising.
    if (trained == "M" && given != "M") {
        parsed = pd.attr("to_datetime")(times, "errors"_a = "coerce", "format"_a = "mixed");
    } else if (trained != "M" && given.find_first_of("iuf") == std::string::npos) {
        parsed = pd.attr("to_numeric")(times, "errors"_a = "coerce");
    }
    // A value that was present but is missing after parsing did not parse; up to three distinct
    // examples are reported.
    py::object unparsed = parsed.attr("isna")().attr("__and__")(times.attr("notna")());
    if (truthy(unparsed.attr("any")())) {
        py::object examples = times[unparsed].attr("unique")()[py::slice(0, 3, 1)];
        refuse_in(method, "the time column " + text(py::repr(time_idx)) +
                              " holds values that do not parse as " +
                              (trained == "M" ? "date-times" : "numbers") + ": " +
                              text(py::repr(examples.attr("tolist")())) + ".");
    }
    // Any event still without a time is then refused, naming the entity of the first such row.
    py::object untimed = parsed.attr("isna")();
    if (truthy(untimed.attr("any")())) {
        py::object entity = history[self.attr("id_idx")][untimed].attr("iloc")[py::int_(0)];
        refuse_in(method, "entity " + text(py::repr(entity)) + " has events without a time in " +
                              text(py::repr(time_idx)) + "; every event needs its time.");
    }
    return parsed;
}

// The history as checked rows in their given order (index 0..rows-1).
py::object checked_history(py::object self, py::object history, const char* method) {
    // The checks run in order: type, trained model, columns, at least one row, ids, times. The
    // first failure refuses.
    if (!py::isinstance(history, global("pd").attr("DataFrame"))) {
        refuse_in(method, "the history must be a DataFrame of events, not " +
                              text(builtin("type")(history).attr("__name__")) + ".");
    }
    require_trained(self, method);
    check_history_columns(self, history, method);
    if (py::len(history) == 0) {
        refuse_in(method, "the history holds no events; give at least one event per entity.");
    }
    py::object id_idx = self.attr("id_idx");
    py::object unidentified = history[id_idx].attr("isna")();
    if (truthy(unidentified.attr("any")())) {
        refuse_in(method, std::to_string(unidentified.attr("sum")().cast<long long>()) +
                              " events of the history have no id in " + text(py::repr(id_idx)) +
                              "; every event needs its entity's id.");
    }
    // Rows are renumbered 0..rows-1, so read_rows and impute address them by their position in the
    // history as given.
    py::object table = history.attr("reset_index")("drop"_a = true);
    py::dict times;
    times[self.attr("time_idx")] = history_times(self, table, method);
    return table.attr("assign")(**times);
}

bool is_categorical(py::handle value) {
    // The class is imported on each call and tested with Python's isinstance.
    py::object categorical =
        import_module("velora.common.values.categorical").attr("CategoricalValue");
    return builtin("isinstance")(value, categorical).cast<bool>();
}

// Values of categorical columns the model never saw: they encode as the unknown code 0.
void refuse_unseen_categories(py::object group, py::object given, py::object encoded,
                              const char* method) {
    for (auto item : group.attr("items")()) {
        py::object name = item[py::int_(0)];
        if (!is_categorical(item[py::int_(1)]) || !given.attr("columns").contains(name)) {
            continue;
        }
        py::object values = given[name];
        // to_numpy avoids index alignment between the given and encoded frames.
        py::object unseen = values.attr("notna")().attr("__and__")(
            encoded[name].attr("__eq__")(0).attr("to_numpy")());
        if (truthy(unseen.attr("any")())) {
            // At most five distinct unseen values are reported.
            py::object examples = values[unseen].attr("unique")()[py::slice(0, 5, 1)];
            refuse_in(method, "column " + text(py::repr(name)) +
                                  " holds categories the model never saw: " +
                                  text(py::repr(examples.attr("tolist")())) +
                                  "; the model can only read the categories it was trained on.");
        }
    }
}

// A group's encoded inputs of a transformed frame, as a NumPy array [rows, I].
py::object group_inputs(py::object group, py::object encoded) {
    // unify_inputs gives a tensor, which numpy turns into an array.
    return group.attr("unify_inputs")(encoded).attr("numpy")();
}

// What a continuation reads of a history: each entity's last `steps` events encoded as the
// recurrence reads them, and what its id code is drawn from.
struct History {
    py::object ids;          // each entity's id
    py::object events;       // encoded events, [entities, steps, I]
    py::object outputs;      // the events in output layout, certain, [entities, steps, O]
    py::object exogenous;    // encoded exogenous values of the events, [entities, steps, I_ex]
    py::object lengths;      // events read of each entity (int64)
    py::object constants;    // each entity's constant columns, its own values
    py::object last_times;   // each entity's last event time, as the steps frame holds times
    py::object id_inputs;    // the id encoder's inputs: the id's and the constants'
    py::object known;        // whether the model was trained on the entity (bool)
    py::object read_rows;    // the history row of each step read, -1 for filler
    py::object given_const;  // the constants and start time as the model reads them
    // T, the steps laid out per entity, the same for every entity.
    long long steps = 0;
};

// Each entity's id encoding and constants as the id encoder reads them, and whether the
// model saw the id (a categorical id unseen encodes as code 0).
void read_ids(py::object self, History& history, py::object first_steps, const char* method) {
    // id_inputs becomes a list of the id's encoded inputs and, when the constants group reads
    // inputs, the constants' encoded inputs, each [entities, I].
    py::object np = global("np"), pd = global("pd");
    py::object max_workers = max_workers_of(self);
    py::object id_idx = self.attr("id_idx");
    py::dict id_column;
    id_column[id_idx] = history.ids;
    py::object id_frame =
        self.attr("df_transformer_id").attr("transform")(pd.attr("DataFrame")(id_column));
    py::list parts;
    parts.append(group_inputs(self.attr("df_value_id"), id_frame));
    // A non-categorical id counts as known for every entity.
    history.known = is_categorical(self.attr("df_value_id")[id_idx])
                        ? id_frame[id_idx].attr("to_numpy")().attr("__ne__")(0)
                        : np.attr("ones")(py::len(history.ids), "bool");
    py::object const_group = self.attr("df_value_const");
    py::list const_columns = names_of(self.attr("const_cols"));
    const_columns.append(start_column(self.attr("time_idx")));
    // The first steps hold each entity's constants and its start column, after the cluster
    // transforms step_frame applied; the start comes from starts_and_gaps per entity.
    history.given_const = first_steps[const_columns].attr("reset_index")("drop"_a = true);
    if (const_group.attr("learned_input_size")().cast<int>() != 0) {
        py::object encoded = self.attr("df_transformer_const")
                                 .attr("transform")(history.given_const.attr("copy")(),
                                                    "max_workers"_a = max_workers);
        // Unseen constant categories are refused before they can reach the encoder as unknown
        // codes.
        refuse_unseen_categories(const_group, history.given_const, encoded, method);
        parts.append(group_inputs(const_group, encoded));
    }
    history.id_inputs = parts;
}

// The model's reading of a history: events of each entity in time order, at most `steps`
// (its last ones), or all of them when `steps` is 0.
History read_history(py::object self, py::object table, long long steps, const char* method) {
    py::object np = global("np");
    StepFrame frame =
        step_frame(self, table, [&](const std::vector<std::int64_t>& codes, std::int64_t entities) {
            // A steps value of 0 lays out every event of each entity; otherwise at most its latest
            // steps events.
            return velora::kernels::latest_entity_steps(
                codes.data(), static_cast<std::int64_t>(codes.size()), entities, steps);
        });
    History history;
    history.ids = frame.ids;
    history.steps = frame.layout.steps;
    const auto E = frame.entities;
    const auto T = frame.layout.steps;
    // Events laid out per entity, the part of each entity's history read before generation starts.
    history.lengths = to_array(velora::kernels::events_laid_out(frame.layout, E));
    py::object max_workers = max_workers_of(self);
    // Every laid-out step is transformed, filler steps included; lengths tells real steps from
    // filler later.
    py::object encoded = self.attr("df_transformer_time_series")
                             .attr("transform")(frame.steps, "max_workers"_a = max_workers);
    refuse_unseen_categories(self.attr("df_value_time_series"), frame.steps, encoded, method);
    auto as_steps = [&](py::object inputs) {
        // The rows come entity by entity and step by step, so reshaping to [E, T, -1] gives each
        // entity its steps.
        return inputs.attr("reshape")(E, T, -1).attr("astype")("float32");
    };
    history.events = as_steps(group_inputs(self.attr("df_value_time_series"), encoded));
    history.outputs = as_steps(
        self.attr("df_value_time_series").attr("pass_inputs_to_y")(encoded).attr("numpy")());
    history.exogenous = none();
    if (py::len(self.attr("exog_cols")) != 0) {
        py::object exogenous = self.attr("df_transformer_exog")
                                   .attr("transform")(frame.steps, "max_workers"_a = max_workers);
        refuse_unseen_categories(self.attr("df_value_exog"), frame.steps, exogenous, method);
        history.exogenous = as_steps(group_inputs(self.attr("df_value_exog"), exogenous));
    }
    py::object time_idx = self.attr("time_idx");
    // Every T-th row, starting at 0, is an entity's first step.
    py::object first_steps = frame.steps.attr("iloc")[py::slice(0, E * T, T)];
    read_ids(self, history, first_steps, method);
    py::object work = frame.work;
    py::object entity_rows = np.attr("asarray")(to_array(frame.layout.row)).attr("reshape")(E, T);
    // Constants are read from work's row at each entity's step 0, as the caller's values rather
    // than encoded ones.
    history.constants = work.attr("take")(entity_rows[py::make_tuple(
        py::slice(none(), none(), none()), 0)])[names_of(self.attr("const_cols"))]
                            .attr("reset_index")("drop"_a = true);
    // groupby on the codes orders entities 0..E-1, like ids. The maximum is taken over all of the
    // entity's events in work, in the UTC wall times that step_frame uses.
    history.last_times =
        work[time_idx].attr("groupby")(frame.codes).attr("max")().attr("to_numpy")();
    // The history row each step read, -1 for filler.
    py::object source = frame.source.attr("take")(np.attr("maximum")(entity_rows, 0));
    // Filler steps are clamped to 0 for the take and then replaced by -1.
    history.read_rows = np.attr("where")(entity_rows.attr("__ge__")(0), source, -1);
    return history;
}

// One `extend` or `impute` call: the history read and what is drawn from it. Rows are the
// (entity, draw) pairs, entity by entity; row r's draws derive from the seed and r alone.
struct Continuation {
    // Names the method in refusals; continuation sets it.
    const char* method = "extend";
    History history;
    // rows is entities times draws. Row r belongs to entity r // draws and is draw r % draws.
    long long draws = 1, horizon = 0, rows = 0, chunk = 1024;
    // A Python int; with a row's number it derives the row's keys and cluster seeds.
    py::object seed;
    py::object future;       // encoded exogenous values of the new events, [entities, horizon, I]
    py::object future_rows;  // their rows of df_exogenous, `horizon` per entity in entity order
};

Continuation continuation(py::object self, const char* method, py::object history, long long steps,
                          py::object draws, py::object seed, py::object chunk_size) {
    // Arguments are validated before the history is read, so a bad draws, seed or chunk size is
    // refused first.
    Continuation c;
    c.method = method;
    c.draws = whole_number(draws, "draws", 1, method);
    c.seed = py::int_(whole_number(seed, "seed", 0, method));
    c.chunk = whole_number(chunk_size, "chunk_size", 1, method);
    c.history = read_history(self, checked_history(self, history, method), steps, method);
    // Example: 3 entities with 4 draws give 12 rows.
    c.rows = static_cast<long long>(py::len(c.history.ids)) * c.draws;
    // future and future_rows stay None unless read_future fills them. impute never calls it, so
    // its horizon stays 0.
    c.future = none();
    c.future_rows = none();
    return c;
}

// Rows t of each of a chunk's entities ([rows, steps, I]): the history's event t while it
// lasts, then the new events' rows, zeros past them.
py::array_t<float> continued_rows(py::array_t<float> read, py::array_t<float> future,
                                  py::array_t<std::int64_t> lengths,
                                  py::array_t<std::int64_t> entity, long long steps) {
    // read is [E, T, I] and future is [E, H, I]. A future with H of 0 gives the history's rows
    // followed by zeros.
    const auto T = read.shape(1), H = future.shape(1), I = read.shape(2);
    const auto rows = entity.shape(0);
    py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(steps), I});
    float* o = out.mutable_data();
    // Zeroed first, so steps beyond both the history and the future read as zeros.
    std::fill(o, o + out.size(), 0.0f);
    for (py::ssize_t r = 0; r < rows; ++r) {
        const auto e = entity.data()[r];
        const auto L = lengths.data()[e];
        // Example: T = 3, L = 2, H = 2 and steps = 5 give read[e, 0], read[e, 1], future[e, 0],
        // future[e, 1], then zeros.
        for (py::ssize_t t = 0; t < steps; ++t) {
            const float* from = t < L       ? read.data() + (e * T + t) * I
                                : t - L < H ? future.data() + (e * H + t - L) * I
                                            : nullptr;
            if (from) {
                std::copy(from, from + I, o + (r * steps + t) * I);
            }
        }
    }
    return out;
}

// A chunk's id codes. An entity the model was trained on gets a draw from its own posterior,
// as training draws it; another, as `sample` draws one given its constants and start.
py::object continuation_id_codes(py::object self, const History& history, py::object entity) {
    // Every row's own code is encoded. When the model kept training codes, rows whose entity is
    // unknown take a matched code instead.
    py::list parts;
    for (py::handle part : history.id_inputs) {
        parts.append(part.attr("take")(entity, "axis"_a = 0));
    }
    // Drawn from the id encoder given the entity's id and constants.
    py::object own = encoded_id_code(self, parts);
    if (py::getattr(self, "training_id_codes", none()).is_none()) {
        return own;
    }
    // Drawn for every row, so that a row's draws do not depend on the others of its chunk.
    py::object given =
        history.given_const.attr("take")(entity).attr("reset_index")("drop"_a = true);
    py::object matched = chunk_id_codes(self, static_cast<long long>(py::len(entity)), given).codes;
    // known is reshaped to [rows, 1, 1] so that it broadcasts over the code's step and latent
    // axes.
    py::object known =
        tf("reshape")(tf("constant")(history.known.attr("take")(entity)), py::make_tuple(-1, 1, 1));
    return tf("where")(known, own, matched);
}

// The decoded steps of a chunk of rows: each entity's history fed to the recurrence, then
// `horizon` steps generated.
struct ChunkDraws {
    // Decoded outputs of every step of the chunk's rows.
    py::dict data;
    // entity is each row's entity position; numbers is each row's global row number.
    py::object entity, numbers;
    long long steps = 0;
};

ChunkDraws drawn_chunk(py::object self, const Continuation& c, long long first, long long count,
                       py::object event_rules = none()) {
    py::object np = global("np");
    ChunkDraws drawn;
    drawn.numbers = np.attr("arange")(first, first + count);
    // Example: draws = 3 maps rows 0..5 to entities 0, 0, 0, 1, 1, 1.
    drawn.entity = drawn.numbers.attr("__floordiv__")(c.draws);
    drawn.steps = c.history.steps + c.horizon;
    const long long n = drawn.steps;
    // Keys come from the seed and the row number, so a row's draws do not depend on the chunk
    // size.
    py::object keys =
        tf("constant")(randomness("entity_keys")(c.seed, drawn.numbers), "dtype"_a = tf("uint32"));
    py::object z_id;
    with_context(randomness("keyed")(keys), [&] {
        with_context(randomness("phase")(randomness("ID_PHASE")),
                     [&] { z_id = continuation_id_codes(self, c.history, drawn.entity); });
    });
    const long long width = c.history.events.attr("shape")[py::int_(2)].cast<long long>();
    // A zero-length future, so only the history's events are forced and later steps are zeros.
    py::array_t<float> no_future({py::ssize_t{1}, py::ssize_t{0}, static_cast<py::ssize_t>(width)});
    py::array_t<float> events =
        continued_rows(c.history.events, no_future, c.history.lengths, drawn.entity, n);
    // Transposed to time-major [n, count, 1, width] before being handed to sample_steps.
    py::object x_forced =
        tf("constant")(events.attr("transpose")(1, 0, 2).attr("reshape")(n, count, 1, width));
    py::object read = c.history.lengths.attr("take")(drawn.entity);
    // Step t of row r is forced while t is below its entity's history length.
    py::object forced = tf("constant")(
        np.attr("less")(np.attr("arange")(n).attr("reshape")(n, 1), read.attr("reshape")(1, count))
            .attr("reshape")(n, count, 1, 1));
    py::object x_exog = none();
    if (!c.history.exogenous.is_none()) {
        // Past the history, the exogenous inputs continue with the future rows that read_future
        // encoded.
        x_exog = tf("constant")(
            continued_rows(c.history.exogenous, c.future, c.history.lengths, drawn.entity, n));
    }
    // Under rules, the history's steps decode as its real events, which the rules then read.
    py::object y_forced = none();
    if (!event_rules.is_none()) {
        const long long outputs = c.history.outputs.attr("shape")[py::int_(2)].cast<long long>();
        py::array_t<float> none_after(
            {py::ssize_t{1}, py::ssize_t{0}, static_cast<py::ssize_t>(outputs)});
        // The history's outputs are forced the same way, time-major, for the rules to read.
        y_forced = tf("constant")(
            continued_rows(c.history.outputs, none_after, c.history.lengths, drawn.entity, n)
                .attr("transpose")(1, 0, 2)
                .attr("reshape")(n, count, 1, outputs));
    }
    // Positional arguments: steps, id codes, keys, exogenous inputs, no association rules, forced
    // inputs, forced mask, event rules and forced outputs.
    auto generated = unpack(self.attr("sample_steps")(n, z_id, keys, x_exog, none(), x_forced,
                                                      forced, event_rules, y_forced),
                            2);
    // Decoded with the row keys and without association rules.
    drawn.data = compiled_method(self, decoding_function, "_compiled_decoding")(generated[1], z_id,
                                                                                none(), keys);
    return drawn;
}

// New events of each row: up to the end the model draws after its history (at least one),
// at most `horizon`.
py::object new_event_counts(py::object self, py::dict data, py::object read, long long count,
                            long long n, long long horizon) {
    py::object np = global("np");
    py::object end = self.attr("df_value_time_series").attr("entity_end");
    // Without an end flag, or with stop_at_entity_end off, every row gets the full horizon.
    if (end.is_none() || !truthy(self.attr("config").attr("stop_at_entity_end"))) {
        return np.attr("full")(count, horizon, "int64");
    }
    py::object step = np.attr("arange")(n).attr("reshape")(1, n);
    // Only flags strictly after the last history step count, so the first new event, at step read,
    // is never an end.
    py::object ended = data[end].attr("numpy")().attr("reshape")(count, n).attr("__gt__")(0.5).attr(
        "__and__")(step.attr("__gt__")(read.attr("reshape")(count, 1)));
    py::object ended_at =
        np.attr("where")(ended.attr("any")("axis"_a = 1), ended.attr("argmax")("axis"_a = 1), n);
    // Example: read = 3, n = 8 and flags above 0.5 at steps 2 and 5 give 2 new events. With no
    // such flag, n - read is at least the horizon, so the horizon is kept.
    return np.attr("minimum")(ended_at.attr("__sub__")(read), horizon);
}

// The new events of a chunk of rows, in the caller's layout with each entity's id and the
// draw's number.
py::object extended_chunk(py::object self, const Continuation& c, long long first, long long count,
                          py::object event_rules) {
    py::object np = global("np"), pd = global("pd");
    // The same rules object the loop used, so the cut below agrees with what was drawn.
    ChunkDraws drawn = drawn_chunk(self, c, first, count, event_rules);
    const long long n = drawn.steps;
    py::object read = c.history.lengths.attr("take")(drawn.entity);
    py::object added = new_event_counts(self, drawn.data, read, count, n, c.horizon);
    // An entity whose history ends in a terminal event has no next one.
    added = np.attr("maximum")(
        0, cut_at_terminal(self, event_rules, drawn.data, read.attr("__add__")(added), count, n)
               .attr("__sub__")(read));
    py::object step = np.attr("arange")(n).attr("reshape")(1, n);
    // Step t of a row is kept when read <= t < read + added, so only new events remain.
    py::object kept = step.attr("__ge__")(read.attr("reshape")(count, 1))
                          .attr("__and__")(step.attr("__lt__")(
                              read.attr("__add__")(added).attr("reshape")(count, 1)))
                          .attr("ravel")();
    // Example: added [2, 0, 1] gives row_of_event [0, 0, 2]; a row with no new event contributes
    // no rows.
    py::object row_of_event = np.attr("repeat")(np.attr("arange")(count), added);
    py::object entity_of_event = drawn.entity.attr("take")(row_of_event);
    py::object ts_transformer = self.attr("df_transformer_time_series");
    py::object steps = decoded_frame(drawn.data, ts_transformer.attr("out_columns"));
    // produce_nans is always true here, so values drawn as missing come back missing.
    py::object df = ts_transformer.attr("inverse_transform")(
        steps[kept].attr("reset_index")("drop"_a = true), "produce_nans"_a = true,
        "max_workers"_a = max_workers_of(self));
    // The constants are the entity's own values from its history, repeated for each new event.
    df = df.attr("assign")(**py::dict(
        c.history.constants.attr("take")(entity_of_event).attr("reset_index")("drop"_a = true)));
    // The start column is the entity's last history time, so rebuild_times gives the first new
    // event that time plus its gap.
    set_item(df, start_column(self.attr("time_idx")),
             c.history.last_times.attr("take")(entity_of_event));
    if (!c.future_rows.is_none()) {
        // Event k of a row is its entity's k-th row of the new events' exogenous values.
        py::object k = pd.attr("Series")(row_of_event)
                           .attr("groupby")(row_of_event)
                           .attr("cumcount")()
                           .attr("to_numpy")();
        // Example: horizon 3, entity 1 and k = 2 read future row 5, since future_rows holds
        // horizon rows per entity in entity order.
        py::object at = entity_of_event.attr("__mul__")(c.horizon).attr("__add__")(k);
        df = df.attr("assign")(
            **py::dict(c.future_rows.attr("take")(at).attr("reset_index")("drop"_a = true)));
    }
    // Rows are grouped by the chunk row they came from, so each draw accumulates its own gaps from
    // the shared last time.
    rebuild_times(self, df, row_of_event);
    restore_time_dtype(self, df);
    // Only event sample columns are decoded; the constants are real values and stay as they are.
    decode_entity_clusters(self, df, c.seed, drawn.numbers.attr("take")(row_of_event), false);
    set_item(df, self.attr("id_idx"),
             c.history.ids.attr("take")(entity_of_event).attr("to_numpy")());
    // id_idx is non-None, so the id column is kept.
    df = df[output_columns(self, self.attr("id_idx"))];
    restore_integer_dtypes(self, df);
    // Added after the dtypes are restored, as a plain integer column outside the caller's columns.
    set_item(df, py::str(draw_column),
             drawn.numbers.attr("__mod__")(c.draws).attr("take")(row_of_event));
    return df;
}

// The exogenous values of the new events: df_exogenous's first `horizon` rows of each entity
// (by default as many as it gives every entity, at most `max_time_steps`).
void read_future(py::object self, Continuation& c, py::object df_exogenous, py::object horizon) {
    // Sets c.horizon in every case, and also c.future and c.future_rows when the model has
    // exogenous columns.
    py::object np = global("np"), pd = global("pd");
    const char* method = c.method;
    py::object exog_cols = self.attr("exog_cols");
    const long long longest = self.attr("max_time_steps").cast<long long>();
    if (py::len(exog_cols) == 0) {
        if (!df_exogenous.is_none()) {
            refuse_in(method, "the model has no exogenous columns; leave df_exogenous out.");
        }
        // Without exogenous columns the horizon is the caller's, or max_time_steps.
        c.horizon = horizon.is_none() ? longest : whole_number(horizon, "horizon", 1, method);
        return;
    }
    py::object id_idx = self.attr("id_idx");
    if (df_exogenous.is_none() || !py::isinstance(df_exogenous, pd.attr("DataFrame"))) {
        refuse_in(method, "the model has exogenous columns " + text(exog_cols) +
                              ": give df_exogenous, a frame of the id column and those columns "
                              "with each entity's rows for its new events in order.");
    }
    py::list absent;
    py::list needed = names_of(exog_cols);
    needed.append(id_idx);
    for (py::handle column : needed) {
        if (!df_exogenous.attr("columns").contains(column)) {
            absent.append(column);
        }
    }
    if (py::len(absent) != 0) {
        refuse_in(method, "df_exogenous lacks the columns " + text(absent) + ".");
    }
    py::object table = df_exogenous.attr("reset_index")("drop"_a = true);
    // get_indexer gives each row its entity's position in the history, or -1 for an id the history
    // lacks; those rows are ignored.
    py::object entity = pd.attr("Index")(c.history.ids).attr("get_indexer")(table[id_idx]);
    // bincount with minlength counts rows per history entity, giving zero for entities that
    // df_exogenous omits.
    py::object given = np.attr("bincount")(entity[entity.attr("__ge__")(0)],
                                           "minlength"_a = py::len(c.history.ids));
    const long long fewest = given.attr("min")().cast<long long>();
    // Example: entities given 5, 7 and 4 rows, with max_time_steps 6, get a default horizon of 4.
    c.horizon =
        horizon.is_none() ? std::min(fewest, longest) : whole_number(horizon, "horizon", 1, method);
    // fewest == 0 also catches a default horizon of 0, which could extend no entity.
    if (fewest < c.horizon || fewest == 0) {
        py::object short_one = c.history.ids[given.attr("argmin")()];
        refuse_in(method, "df_exogenous gives entity " + text(py::repr(short_one)) + " " +
                              std::to_string(fewest) +
                              " rows; each entity needs one per new event (" +
                              std::to_string(std::max(c.horizon, 1LL)) + ").");
    }
    // Each row's position among its entity's rows, in the order df_exogenous gives them.
    py::object position =
        table.attr("groupby")(id_idx, "sort"_a = false).attr("cumcount")().attr("to_numpy")();
    py::object used = entity.attr("__ge__")(0).attr("__and__")(position.attr("__lt__")(c.horizon));
    // lexsort sorts by its last key first, so rows are ordered by entity and then by position,
    // horizon rows per entity.
    py::object order = np.attr("lexsort")(py::make_tuple(position[used], entity[used]));
    c.future_rows = table[exog_cols][used].attr("iloc")[order].attr("reset_index")("drop"_a = true);
    py::object encoded = self.attr("df_transformer_exog")
                             .attr("transform")(c.future_rows.attr("copy")(),
                                                "max_workers"_a = max_workers_of(self));
    refuse_unseen_categories(self.attr("df_value_exog"), c.future_rows, encoded, method);
    // Reshaped to [entities, horizon, I], which lines up because every entity contributes exactly
    // horizon rows.
    c.future = group_inputs(self.attr("df_value_exog"), encoded)
                   .attr("reshape")(py::len(c.history.ids), c.horizon, -1)
                   .attr("astype")("float32");
}

// Chunks of a continuation's rows, each made by `make(first, count)`, gathered with a
// progress bar into one frame (`empty` when there are none).
template <typename Make>
py::object gathered_chunks(const Continuation& c, const char* description, py::object progress,
                           Make make) {
    // The bar counts rows (entity, draw pairs) and is disabled unless progress is truthy.
    py::object bar =
        import_module("tqdm").attr("tqdm")("total"_a = c.rows, "unit"_a = "draws",
                                           "desc"_a = description, "disable"_a = !truthy(progress));
    py::list frames;
    // Chunks of c.chunk rows, the last one shorter. Every chunk call uses the same Continuation,
    // so the history is read once.
    for (long long first = 0; first < c.rows; first += c.chunk) {
        const long long count = std::min(c.chunk, c.rows - first);
        frames.append(make(first, count));
        bar.attr("update")(count);
    }
    bar.attr("close")();
    return global("pd").attr("concat")(frames, "ignore_index"_a = true);
}

py::object extend(py::object self, py::object history, py::object draws, py::object horizon,
                  py::object seed, py::object df_exogenous, py::object chunk_size,
                  py::object progress, py::object rules) {
    // Encoded before the history is read, so a bad rule is refused first.
    py::object event_rules = encoded_event_rules(self, rules, "extend");
    // extend reads at most max_time_steps of the latest events of each entity.
    Continuation c =
        continuation(self, "extend", history, self.attr("max_time_steps").cast<long long>(), draws,
                     seed, chunk_size);
    read_future(self, c, df_exogenous, horizon);
    // The lambda captures by reference; gathered_chunks calls it before returning.
    return gathered_chunks(c, "Extending", progress, [&](long long first, long long count) {
        return extended_chunk(self, c, first, count, event_rules);
    });
}

// The decoded values of every step a chunk's rows read, each a draw given the events
// before it, as `inverse_transform` gives them back, beside the history row of each.
py::object imputed_chunk(py::object self, const Continuation& c, long long first, long long count) {
    // Returns every read step's event columns, each value drawn, with "_row" naming the history
    // row it belongs to and "_draw" the draw number.
    py::object np = global("np");
    ChunkDraws drawn = drawn_chunk(self, c, first, count);
    py::object missing_value = import_module("velora.common.values.missing").attr("MissingValue");
    py::object group = self.attr("df_value_time_series");
    // A drawn value stands in for a missing one only if it is drawn present.
    for (auto item : group.attr("items")()) {
        py::object name = item[py::int_(0)];
        // The entity end flag is left as drawn.
        if (builtin("isinstance")(item[py::int_(1)], missing_value).cast<bool>() &&
            !name.equal(group.attr("entity_end"))) {
            drawn.data[name] = tf("zeros_like")(drawn.data[name]);
        }
    }
    py::object ts_transformer = self.attr("df_transformer_time_series");
    // Every decoded step is transformed. impute has a horizon of 0, so each row has exactly the
    // history's T steps.
    py::object values = ts_transformer.attr("inverse_transform")(
        decoded_frame(drawn.data, ts_transformer.attr("out_columns")), "produce_nans"_a = true,
        "max_workers"_a = max_workers_of(self));
    // The history rows of each chunk row's steps, [count, T], flattened in the decoded frame's
    // order; -1 marks filler.
    py::object row = c.history.read_rows.attr("take")(drawn.entity, "axis"_a = 0).attr("ravel")();
    py::object read = row.attr("__ge__")(0);
    py::object imputed =
        values[names_of(self.attr("event_cols"))][read].attr("reset_index")("drop"_a = true);
    set_item(imputed, py::str("_row"), row[read]);
    // Each row's draw number is repeated over its T steps, then filtered like the values.
    set_item(imputed, py::str("_draw"),
             np.attr("repeat")(drawn.numbers.attr("__mod__")(c.draws), c.history.steps)[read]);
    return imputed;
}

py::object impute(py::object self, py::object df, py::object draws, py::object seed,
                  py::object chunk_size, py::object progress, py::object redraw_observed) {
    // Every event of every entity is read (steps 0), values are drawn chunk by chunk, and the
    // draws are split into one copy of df per draw.
    const bool every_cell = truthy(redraw_observed);
    Continuation c = continuation(self, "impute", df, 0, draws, seed, chunk_size);
    py::object pd = global("pd");
    py::object imputed = gathered_chunks(c, "Imputing", progress,
                                         [&](long long first, long long count) {
                                             return imputed_chunk(self, c, first, count);
                                         })
                             .attr("sort_values")(py::list(py::make_tuple("_draw", "_row")))
                             .attr("reset_index")("drop"_a = true);
    // The caller's frame, not the parsed one, so the time column keeps the values as given.
    py::object table = df.attr("reset_index")("drop"_a = true);
    const auto rows = static_cast<long long>(py::len(table));
    py::list copies;
    for (long long d = 0; d < c.draws; ++d) {
        py::object copy = table.attr("copy")();
        // Draw d occupies rows d*rows to (d+1)*rows of the sorted values.
        py::object drawn = imputed.attr("iloc")[py::slice(d * rows, (d + 1) * rows, 1)];
        for (py::handle column : self.attr("event_cols")) {
            py::object given = copy[column];
            // to_numpy places the values by position, not by the sorted frame's index.
            py::object filled = drawn[column].attr("to_numpy")();
            // With redraw_observed every cell is replaced; otherwise observed cells stay and only
            // missing ones take the draw.
            set_item(copy, column,
                     every_cell ? filled : given.attr("where")(given.attr("notna")(), filled));
        }
        // The draw number is added after the event columns are filled.
        set_item(copy, py::str(draw_column), py::int_(d));
        copies.append(copy);
    }
    return pd.attr("concat")(copies, "ignore_index"_a = true);
}

void save(py::object self, py::object path) {
    // Delegates to the package's model-file module.
    import_module("velora.saving.model_file").attr("save")(self, path);
}

py::object load(py::object cls, py::object path) {
    // A classmethod, so cls is the class it was called on.
    return import_module("velora.saving.model_file").attr("load")(cls, path);
}

// Attached to preprocess_df in define_event_synthesizer.
constexpr const char* preprocess_doc = R"(The event table as `max_time_steps` rows per entity.

Parameters
----------
df : pd.DataFrame
    The events, one row each, in the layout the model was built from.
max_time_steps : int, optional
    Steps per entity (per window with `config.windows`), fewer when every entity is shorter;
    the model's own when None.
chunk : bool
    `df` holds whole entities of a larger table, whose sample fitted the clusters: they are
    kept, and every entity gets exactly `max_time_steps` steps, so that chunks line up.

Returns
-------
pd.DataFrame
    Indexed by id and step (id, window and step with `config.windows`), with the start time
    and the gaps between events in place of the time column.
)";

// Class docstring, given to ClassBuilder.
constexpr const char* synthesizer_doc =
    R"(A Synthesizer for irregular time-series/event based data, utilising the DeepStateSpaceModel

Args:
    df: the data frame with the time-series data.
    id_idx: the column or index that tells entities apart (at least a nominal type).
    time_idx: the column or index with the time steps (at least an affine type).
    event_cols: the columns of the events.
    const_cols: the columns constant within an entity.
    exog_cols: the exogenous columns; all of them must be supplied during training and
        synthesis.
    config: the model configuration.

`synthesize(n)` generates at most `n` events: with `config.learn_entity_end` the entity ends
where the model draws its end, unless `config.stop_at_entity_end` is False, which gives
exactly `n`.
)";

constexpr const char* synthesize_doc = R"(Generate one entity of at most `n` events.

Parameters
----------
n : int
    Events to generate. With `config.learn_entity_end` the entity ends where the model draws
    its end (at least one event), unless `config.stop_at_entity_end` is False.
produce_nans : bool
    Decode values the model marks missing as missing; False gives every value.
id : optional
    The id the entity gets; drawn when None. A given id needs `df_const`.
df_const : pd.DataFrame, optional
    One row of the entity's constants and its first time as `<time>_0`, in the layout
    `preprocess_df` gives.
df_time_series : pd.DataFrame, optional
    Events the entity has had so far, which the model reads before generating.
df_exogenous : pd.DataFrame, optional
    The exogenous columns, one row per event at least; required when the model has them.
association_rules : list of Association, optional
    Columns whose values are drawn jointly from the combinations a rule allows.
expression_rules : list of Expression, optional
    Columns computed from others after generation.
df_overwrite : pd.DataFrame, optional
    Values imposed on the generated events, one row per event at least.
rules : sequence of EventRule, optional
    Rules across events (`velora.rules`) that every step's draw keeps: categories drawn among
    the allowed ones, numbers from their distribution truncated to the allowed interval, the
    entity ended right after a terminal event. A rule that names a column or value the model
    lacks, or that no draw can meet, raises ValueError before anything is drawn.

Returns
-------
pd.DataFrame
    The entity's events in the training table's columns and order.
)";

constexpr const char* sample_doc = R"(Draw `count` whole entities, chunk by chunk, as one frame.

Parameters
----------
count : int
    Entities to draw, at least 0 (0 gives an empty frame with the output columns).
seed : int, optional
    Each entity's draws derive from the seed and its number alone, so the same seed gives the
    same table whatever the chunk size. Drawn at random when None.
df_const : pd.DataFrame, optional
    One row per entity of constant columns; each entity is drawn given its row, and keeps it.
lengths : sequence of int, optional
    Events of each entity. By default the model's end flag ends an entity where it has one;
    otherwise lengths are drawn from those of the training entities.
df_exogenous : sequence of pd.DataFrame, optional
    One frame per entity of the exogenous columns, one row per event at least.
association_rules, expression_rules, rules : optional
    As for `synthesize`. A terminal rule ends an entity after its terminal event even where
    `lengths` asks for more.
chunk_size : int
    Entities generated together; it bounds the memory a chunk takes.
shard : (int, int), optional
    `(index, shards)`: draw only shard `index` of `shards` shares of the `count` entities,
    each share whole chunks, each entity with the id and the draws it has in the whole, so
    that the shards together make the table of one call with the same chunk size
    (`velora.distributed.sample` runs them on Ray). A shard beyond the chunks is empty.
    Per-entity arguments (`df_const`, `lengths`, `df_exogenous`) still cover all `count`
    entities.
progress : bool
    Show a progress bar.

Returns
-------
pd.DataFrame
    The entities in the training table's layout, ids "synthetic-0001", "synthetic-0002", ...
)";

constexpr const char* sample_chunks_doc =
    R"(The entities `sample` draws, one frame per chunk, for tables too large to hold at once.

Takes the parameters of `sample` but `progress`.

Returns
-------
Iterator[pd.DataFrame]
    One frame per chunk of `chunk_size` entities, their ids numbered across the chunks.
)";

constexpr const char* save_doc = R"(Save the trained model to one file, written atomically.

Parameters
----------
path : str or os.PathLike
    The file; its format is described under "Saved models" in the documentation.

Raises
------
TransformerNotFitError
    Before `learn`.
)";

constexpr const char* load_doc = R"(The synthesizer saved to a file by `save`.

Parameters
----------
path : str or os.PathLike
    The model file.

Returns
-------
EventSynthesizer
    The model, ready to sample exactly what the saved one did with the same seed.

Raises
------
ModelFileError
    A ValueError naming the file and the problem, when it cannot be read.
)";

constexpr const char* extend_doc =
    R"(Continue real entities: what their next events may be, drawn from their own history.

For each entity of `history`, the model reads its constants and its events as training
reads them (its id code from the id encoder given its id and constants, when the model was
trained on the entity, otherwise drawn as `sample` draws one given its constants; each
step's recurrent state fed the entity's real events), then generates `draws` continuations
of it, all entities of a chunk together in the compiled generation loop.

Parameters
----------
history : pd.DataFrame
    Events of one or more entities in the training table's layout (id, time, constants,
    events), rows in any order. Of an entity longer than the model's `max_time_steps`, the
    last `max_time_steps` events are read; its constants and first time count whole.
draws : int
    Continuations of each entity, at least 1.
horizon : int, optional
    At most this many new events per continuation. By default a continuation ends where the
    model draws its end, after at least one new event, and has at most `max_time_steps`.
seed : int
    Each continuation's draws derive from the seed and its place (entity, draw) alone, so
    the same seed gives the same rows whatever `chunk_size`.
df_exogenous : pd.DataFrame, optional
    Required when the model has exogenous columns: the id column and those columns, each
    entity's rows for its new events in order (the horizon defaults to the fewest it gives
    an entity).
chunk_size : int
    Continuations generated together; it bounds the memory a chunk takes.
progress : bool
    Show a progress bar.
rules : sequence of EventRule, optional
    Rules across events (`velora.rules`) that the new events keep, read from the entity's
    whole history (as `synthesize` keeps them): an entity whose history ends in a terminal
    event gets no new one.

Returns
-------
pd.DataFrame
    The new events only, in the training layout, each with its entity's id and constants,
    times from the entity's last one on (gaps are at least zero), and a "draw" column
    (0 ... draws - 1).

Raises
------
ValueError
    A history without the model's columns or with others, events without an id or time,
    times that do not parse, categories the model never saw, `draws` or `horizon` below 1.
)";

constexpr const char* impute_doc =
    R"(Fill the missing cells of real events with draws from the model.

Each entity of `df` is read as training reads it (constants, id code and the recurrence fed
its real events, missing cells as missing). A missing cell of an event column is drawn from
the model's prediction of its event given the entity's constants and its events before it
(not those after); the cells observed are returned unchanged, as are the id, time, constant
and exogenous columns.

Parameters
----------
df : pd.DataFrame
    Events in the training table's layout, rows in any order; every event of an entity is
    read, however many.
draws : int
    Filled copies of `df`, at least 1.
seed : int
    The draws derive from the seed and each entity's place alone.
chunk_size : int
    Entities (times draws) read together.
progress : bool
    Show a progress bar.
redraw_observed : bool
    Draw the observed cells of the event columns too, each given the events before it (still
    read as observed): a forecast of every event one step ahead, to measure the model on.

Returns
-------
pd.DataFrame
    `draws` copies of `df`, rows in its order (index renumbered), one after the other, with
    a "draw" column (0 ... draws - 1).
)";

// Everything after `count` is keyword-only: the options are many and all optional.
std::vector<Param> sample_parameters(bool with_progress) {
    // Keyword-only parameters defaulting to None.
    auto optional = [](const char* name, const char* annotation) {
        return kwonly(name, annotation) = none();
    };
    // self and count are positional and everything else is keyword-only; produce_nans defaults to
    // True and chunk_size to 1024.
    std::vector<Param> parameters{self,
                                  arg("count", "int"),
                                  optional("seed", "Optional[int]"),
                                  optional("df_const", "Optional[pd.DataFrame]"),
                                  optional("lengths", "Optional[Sequence[int]]"),
                                  optional("df_exogenous", "Optional[Sequence[pd.DataFrame]]"),
                                  optional("association_rules", "Optional[List[Association]]"),
                                  optional("expression_rules", "Optional[List[Expression]]"),
                                  kwonly("produce_nans", "bool") = py::bool_(true),
                                  kwonly("chunk_size", "int") = py::int_(1024),
                                  optional("shard", "Optional[Tuple[int, int]]"),
                                  optional("rules", "Optional[Sequence[EventRule]]")};
    // sample_chunks gets no progress parameter; it returns frames lazily.
    if (with_progress) {
        parameters.push_back(kwonly("progress", "bool") = py::bool_(false));
    }
    return parameters;
}

// Defines the decoding function first, since the methods reach it through decoding_function. It
// then builds the class on DeepStateSpaceModel and stores the class handle that init's super call
// needs.
void define_event_synthesizer(py::module_& m) {
    // release hands the reference to the static handle, which never gives it back, so the function
    // stays alive.
    decoding_function =
        module_function(m, "EventSynthesizer._decoded_outputs",
                        {self, arg("y"), arg("z_id"), arg("association_rules"), arg("keys")},
                        "Dict[str, tf.Tensor]", decoded_outputs)
            .release();
    // Unlike the sample parameters, these are positional-or-keyword with None defaults.
    auto optional = [](const char* name, const char* annotation) {
        return arg(name, annotation) = none();
    };
    // finish builds the class; release keeps its reference in the static handle.
    EventSynthesizer =
        ClassBuilder(m, "EventSynthesizer", py::make_tuple(global("DeepStateSpaceModel")),
                     synthesizer_doc)
            .method("__init__",
                    {self, arg("df"), str_arg("id_idx"), str_arg("time_idx"),
                     arg("event_cols", "List[str]"), arg("const_cols", "List[str]") = py::list(),
                     arg("exog_cols", "List[str]") = py::list(),
                     arg("sample_cols", "List[str]") = py::list(),
                     optional("config", "DeepStateConfig")},
                    "None", init)
            .method("preprocess_df",
                    {self, arg("df", "pd.DataFrame"), optional("max_time_steps", "Optional[int]"),
                     arg("chunk", "bool") = py::bool_(false)},
                    "pd.DataFrame", preprocess_df, preprocess_doc)
            .method("_split_df_model", {self, arg("df_model", "DataFrameModel")}, "",
                    split_df_model)
            .method(
                "synthesize",
                {self, arg("n", "int"), arg("produce_nans", "bool") = py::bool_(true),
                 optional("id", "Optional[Any]"), optional("df_const", "Optional[pd.DataFrame]"),
                 optional("df_time_series", "Optional[pd.DataFrame]"),
                 optional("df_exogenous", "Optional[pd.DataFrame]"),
                 optional("association_rules", "Optional[List[Association]]"),
                 optional("expression_rules", "Optional[List[Expression]]"),
                 optional("df_overwrite", "Optional[pd.DataFrame]"),
                 optional("rules", "Optional[Sequence[EventRule]]")},
                "", synthesize, synthesize_doc)
            .method("sample", sample_parameters(true), "pd.DataFrame", sample, sample_doc)
            .method("sample_chunks", sample_parameters(false), "Iterator[pd.DataFrame]",
                    sample_chunks, sample_chunks_doc)
            .method(
                "extend",
                {self, arg("history", "pd.DataFrame"), kwonly("draws", "int") = py::int_(1),
                 kwonly("horizon", "Optional[int]") = none(), kwonly("seed", "int") = py::int_(0),
                 kwonly("df_exogenous", "Optional[pd.DataFrame]") = none(),
                 kwonly("chunk_size", "int") = py::int_(1024),
                 kwonly("progress", "bool") = py::bool_(false),
                 kwonly("rules", "Optional[Sequence[EventRule]]") = none()},
                "pd.DataFrame", extend, extend_doc)
            .method(
                "impute",
                {self, arg("df", "pd.DataFrame"), kwonly("draws", "int") = py::int_(1),
                 kwonly("seed", "int") = py::int_(0), kwonly("chunk_size", "int") = py::int_(1024),
                 kwonly("progress", "bool") = py::bool_(false),
                 kwonly("redraw_observed", "bool") = py::bool_(false)},
                "pd.DataFrame", impute, impute_doc)
            .method("save", {self, arg("path", "str | os.PathLike")}, "None", save, save_doc)
            .classmethod("load", {cls_param, arg("path", "str | os.PathLike")},
                         "'EventSynthesizer'", load, load_doc)
            .finish()
            .release();
}

}  // namespace

VELORA_MODULE(episode_forge, m) {
    // Binding comes first and the imports follow, so every global lookup in
    // define_event_synthesizer finds its name.
    global.bind(m);
    m.attr("__doc__") = "Synthesis of irregular event sequences: `EventSynthesizer`.";
    from_import(m, "typing", {"Any", "List", "Optional"});
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "tensorflow", "tf");
    // Relative imports, resolved against the package this module belongs to.
    from_import(m, "..common.rules", {"Association", "Expression"});
    from_import(m, "..config", {"DeepStateConfig"});
    from_import(m, "..metadata", {"DataFrameMeta"});
    from_import(m, "..model", {"DataFrameModel"});
    from_import(m, ".latent_dynamics", {"DeepStateSpaceModel"});
    define_event_synthesizer(m);
    // An empty __test__ mapping gives doctest no extra tests to collect from this module.
    m.attr("__test__") = py::dict();
}
