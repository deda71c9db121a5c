// ircam-calset - writes a calibration-set file or an adjtmp.dat file with
// every field chosen on the command line (see --help).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "calset.h"

namespace {

using namespace ircam::calset;

// Turns the command line into one calibration-set file or one environment file. Parsing fills
// plain locals and the fields of set and env, and the branch on kind then assembles what is
// written. A set starts from UniformSet, which needs the final gain and offset, so the parsed
// fields are copied over it after parsing. CopyList moves list options into fixed arrays and
// reports a wrong length. Errors found after parsing travel in ok and error to the common exit at
// the end of main, which returns 1.
template <typename T, size_t N>
bool CopyList(const std::vector<T>& from, std::array<T, N>& to, const char* option, std::string* error) {
    // An empty vector means the option was not given: the target keeps its present values, and
    // that counts as success.
    if (from.empty()) return true;
    // std::copy below does no bounds check, so this test keeps it inside the array. Four values
    // for N = 5 give "--coefficients takes exactly 5 values".
    if (from.size() != N) {
        *error = std::string(option) + " takes exactly " + std::to_string(N) + " values";
        return false;
    }
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a calibration-set file (kivset*.kiv) or an environment value file (adjtmp.dat)."};
    app.get_formatter()->column_width(40);

    std::string out;
    std::string kind = "set";
    app.add_option("-o,--out", out, "file to write (created or replaced)")->required();
    app.add_option("--kind", kind, "set: calibration-set file; env: adjtmp.dat")
        ->check(CLI::IsMember({"set", "env"}))
        ->capture_default_str();

    // ---- calibration-set file
    float gain = 1.0f;
    float offset = 0.0f;
    std::vector<int32_t> header;
    // Holds parsed values and supplies the defaults shown in the help. It is never written itself;
    // its fields are copied into base later.
    CalibrationSet set;
    std::vector<double> coefficients;
    std::vector<double> doubles;
    std::string cameraNumber;
    app.add_option("--gain", gain, "gain of every pixel")->capture_default_str();
    app.add_option("--offset", offset, "offset of every pixel")->capture_default_str();
    app.add_option("--header", header, "the four header integers (default 0 0 0 0)")->expected(4);
    app.add_option("--post-table", set.postTableValue, "integer after the two tables")->capture_default_str();
    app.add_option("--d", set.d, "D")->capture_default_str();
    app.add_option("--e", set.e, "E")->capture_default_str();
    app.add_option("--record-count", set.recordCountField, "value of the record count field")
        ->capture_default_str();
    app.add_option("--records-written", set.recordsWritten,
                   "records actually written; -1: the count clamped into 0..76800")
        ->capture_default_str();
    app.add_option("--coefficients", coefficients, "the five polynomial coefficients c0..c4 (default 0)")
        ->expected(5);
    // The block is packed: its doubles are parsed into aligned locals first.
    double referenceTemperature = 0.0;
    double temperatureOffset = 0.0;
    app.add_option("--reference-temperature", referenceTemperature, "reference temperature T0")
        ->capture_default_str();
    app.add_option("--temperature-offset", temperatureOffset, "temperature offset")->capture_default_str();
    app.add_option("--doubles", doubles, "the three doubles after the parameter block (default 0)")
        ->expected(3);
    app.add_option("--format-marker", set.formatMarker, "format marker")->capture_default_str();
    app.add_option("--final-float", set.finalFloat, "the float after the format marker")->capture_default_str();
    app.add_option("--camera-no", cameraNumber, "camera number, up to 9 characters (default empty)");
    app.add_option("--end-marker", set.endMarker, "end marker")->capture_default_str();
    app.add_option("--body-bytes", set.bodyBytes, "cut the bytes before the tail to this many; -1: no cut")
        ->capture_default_str();

    // ---- both kinds
    long long totalBytes = -1;
    // Bound to a local because the struct that receives it depends on --kind, which is known only
    // after parsing.
    app.add_option("--total-bytes", totalBytes, "cut the finished file to this many bytes; -1: no cut")
        ->capture_default_str();

    // ---- adjtmp.dat
    EnvFile env;
    std::vector<float> envValues;
    app.add_option("--env-magic", env.magic, "magic of adjtmp.dat")->capture_default_str();
    app.add_option("--env-unused", env.unused, "the unused second integer of adjtmp.dat")->capture_default_str();
    app.add_option("--env-values", envValues, "the three environment values (default 0 0 0)")->expected(3);

    // The options are bound to the variables above by reference, so those hold their final values
    // only past this line. A returned value is the exit code to stop with.
    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-calset", "")) return *exitCode;

    std::string error;
    bool ok = true;
    if (kind == "set") {
        CalibrationSet base = UniformSet(gain, offset);
        // The default header goes in first, so CopyList can leave it alone when --header is
        // absent.
        base.header = set.header;
        ok = CopyList(header, base.header, "--header", &error);
        base.postTableValue = set.postTableValue;
        base.d = set.d;
        base.e = set.e;
        base.recordCountField = set.recordCountField;
        base.recordsWritten = set.recordsWritten;
        base.params.ReferenceTemperature = referenceTemperature;
        base.params.TemperatureOffset = temperatureOffset;
        // Zeros stand in when --coefficients is absent. The values pass through this aligned array
        // and are then assigned one by one, which needs no reference into the packed block.
        std::array<double, 5> c{};
        // Testing ok first skips the copy after an earlier failure, so the earlier message is not
        // replaced.
        ok = ok && CopyList(coefficients, c, "--coefficients", &error);
        for (size_t i = 0; i < c.size(); ++i) base.params.Coefficients[i] = c[i];
        ok = ok && CopyList(doubles, base.doubles, "--doubles", &error);
        base.formatMarker = set.formatMarker;
        base.finalFloat = set.finalFloat;
        if (cameraNumber.size() > base.cameraNumber.size()) {
            error = "--camera-no takes at most 9 characters";
            ok = false;
        }
        // This also runs for a number that is too long, but ok is false by then and base is not
        // written.
        SetCameraNumber(base, cameraNumber);
        base.endMarker = set.endMarker;
        base.bodyBytes = set.bodyBytes;
        base.totalBytes = totalBytes;
        // With ok tested first, a rejected option leaves an existing output file untouched.
        if (ok && !WriteCalibrationSet(out, base)) {
            error = "cannot write " + out;
            ok = false;
        }
    } else {
        // For this kind the calibration-set options are still parsed, but their values are not
        // used.
        ok = CopyList(envValues, env.values, "--env-values", &error);
        env.totalBytes = totalBytes;
        if (ok && !WriteEnvFile(out, env)) {
            error = "cannot write " + out;
            ok = false;
        }
    }
    if (!ok) {
        std::cerr << "ircam-calset: " << error << "\n";
        return 1;
    }
    return 0;
}
