// Parse and write-back throughput of the XML component on a real device description and on
// a synthetic 4 MiB document, beside pugixml and tinyxml2 when they are installed, and the
// heap a parsed tree takes (peak during the parse, and what the finished tree keeps) as a
// multiple of the document's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_count.h"
#include "xml/xml.h"

#if QUORV_BENCH_PUGIXML
#include <pugixml.hpp>
#endif
#if QUORV_BENCH_TINYXML2
#include <tinyxml2.h>
#endif

namespace {

// The device description as the gateway sends it, without the HTTP head, so that every
// parser reads the same bare document.
const std::string& description() {
  static const std::string doc = [] {
    std::ifstream in(std::string(QUORV_XML_TEST_DATA) + "/igd1-rootDesc.response", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string whole = s.str();
    size_t body = whole.find("\r\n\r\n");
    if (body == std::string::npos) {
      std::fprintf(stderr, "device description not found under %s\n", QUORV_XML_TEST_DATA);
      std::exit(1);
    }
    return whole.substr(body + 4);
  }();
  return doc;
}

// Nested elements with attributes, text, entity references and comments, indented the way
// tools write them, grown to at least 4 MiB.
const std::string& synthetic() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<catalog version=\"2\">\n";
    char line[512];
    for (int section = 0; s.size() < 4u * 1024 * 1024; ++section) {
      std::snprintf(line, sizeof line, "  <section id=\"s%d\" title=\"Section %d\">\n    <!-- section %d -->\n",
                    section, section, section);
      s += line;
      for (int item = 0; item < 20; ++item) {
        std::snprintf(line, sizeof line,
                      "    <item id=\"i%d-%d\" kind=\"%s\" price=\"%d.%02d\">\n"
                      "      <name>Item %d of section %d</name>\n"
                      "      <description>A plain description of the item, with some text &amp; an "
                      "entity reference.</description>\n"
                      "      <tags><tag>alpha</tag><tag>beta</tag></tags>\n"
                      "    </item>\n",
                      section, item, item % 2 ? "widget" : "gadget", item * 3, item, item, section);
        s += line;
      }
      s += "  </section>\n";
    }
    s += "</catalog>\n";
    return s;
  }();
  return doc;
}

const std::string& document(int which) { return which == 0 ? description() : synthetic(); }

// Times parse(doc) and then, once more outside the timing, measures its heap: the peak while
// parsing and what the tree keeps, both as multiples of the document's size. parse returns
// the parsed document, which holds the tree until it is dropped.
template <typename Parse>
void parse_benchmark(benchmark::State& state, Parse parse) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = parse(doc);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));

  quorv::bench::heap_counting(true);
  size_t before = quorv::bench::heap_in_use();
  quorv::bench::heap_reset_peak();
  {
    auto tree = parse(doc);
    benchmark::DoNotOptimize(tree);
    state.counters["tree_x"] = static_cast<double>(quorv::bench::heap_in_use() - before) / doc.size();
  }
  state.counters["peak_x"] = static_cast<double>(quorv::bench::heap_peak() - before) / doc.size();
  quorv::bench::heap_counting(false);
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

// ---- quorv ----

void BM_Parse_quorv(benchmark::State& state) {
  parse_benchmark(state, [](const std::string& doc) { return quorv::xml_parse_string(doc.c_str()); });
}

void BM_Write_quorv(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  quorv::XmlNode top = quorv::xml_parse_string(doc.c_str());
  size_t size = 0;
  for (auto _ : state) {
    quorv::XmlText text = quorv::xml_to_string(top, false, &size);
    benchmark::DoNotOptimize(text.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Parse_quorv)->Arg(0)->Arg(1)->ArgName("synthetic");
BENCHMARK(BM_Write_quorv)->Arg(0)->Arg(1)->ArgName("synthetic");

// ---- pugixml ----
#if QUORV_BENCH_PUGIXML
void BM_Parse_pugixml(benchmark::State& state) {
  parse_benchmark(state, [](const std::string& doc) {
    auto d = std::make_unique<pugi::xml_document>();
    d->load_buffer(doc.data(), doc.size());
    return d;
  });
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_Write_pugixml(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  pugi::xml_document d;
  d.load_buffer(doc.data(), doc.size());
  size_t size = 0;
  for (auto _ : state) {
    StringWriter w;
    d.save(w, "", pugi::format_raw);
    size = w.out.size();
    benchmark::DoNotOptimize(w.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Parse_pugixml)->Arg(0)->Arg(1)->ArgName("synthetic");
BENCHMARK(BM_Write_pugixml)->Arg(0)->Arg(1)->ArgName("synthetic");
#endif

// ---- tinyxml2 ----
#if QUORV_BENCH_TINYXML2
void BM_Parse_tinyxml2(benchmark::State& state) {
  parse_benchmark(state, [](const std::string& doc) {
    auto d = std::make_unique<tinyxml2::XMLDocument>();
    d->Parse(doc.data(), doc.size());
    return d;
  });
}

void BM_Write_tinyxml2(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  tinyxml2::XMLDocument d;
  d.Parse(doc.data(), doc.size());
  size_t size = 0;
  for (auto _ : state) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    d.Print(&printer);
    size = static_cast<size_t>(printer.CStrSize());
    benchmark::DoNotOptimize(printer.CStr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Parse_tinyxml2)->Arg(0)->Arg(1)->ArgName("synthetic");
BENCHMARK(BM_Write_tinyxml2)->Arg(0)->Arg(1)->ArgName("synthetic");
#endif

}  // namespace

BENCHMARK_MAIN();
