#include "model/zlib_stream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/test_support.hpp"

using Bytes = std::vector<std::uint8_t>;

// Python's zlib and gzip modules take back what the one-shot writers give,
// and the zlib stream is the one compress2 writes.
TEST(ZlibStream, OneShotStreamsAsZlibWritesThem) {
    Bytes raw(70000);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>((i * 31) % 97 + (i >> 9));
    for (const int level : {1, 6, 9}) {
        const Bytes z = kvo::zlib_compress(raw, level);
        uLongf n = compressBound(static_cast<uLong>(raw.size()));
        Bytes want(n);
        ASSERT_EQ(compress2(want.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
        want.resize(n);
        EXPECT_EQ(z, want) << level;
    }
    const auto dir = zwtest::temp_dir("zlib_stream");
    zwtest::write_file(dir / "raw", raw);
    zwtest::write_file(dir / "z", kvo::zlib_compress(raw, 6));
    zwtest::write_file(dir / "gz", kvo::gzip_compress(raw, 6));
    zwtest::write_file(dir / "empty.gz", kvo::gzip_compress({}, 6));
    const auto r = zwtest::run_python(R"(
import gzip, sys, zlib
d = sys.argv[1]
raw = open(d + "/raw", "rb").read()
assert zlib.decompress(open(d + "/z", "rb").read()) == raw
assert gzip.decompress(open(d + "/gz", "rb").read()) == raw
assert gzip.decompress(open(d + "/empty.gz", "rb").read()) == b""
)",
                                      {dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A reset stream writes the same bytes again; a stream zlib will not open
// is null and stays closed.
TEST(ZlibStream, ResetAndRefusedParameters) {
    const Bytes raw(5000, 42);
    kvo::ZStream s(kvo::ZStream::Kind::deflate, 15, 9);
    const auto once = [&] {
        z_stream* z = s.get();
        Bytes out(deflateBound(z, static_cast<uLong>(raw.size())));
        z->next_in = const_cast<Bytef*>(raw.data());
        z->avail_in = static_cast<uInt>(raw.size());
        z->next_out = out.data();
        z->avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(z, Z_FINISH), Z_STREAM_END);
        out.resize(z->total_out);
        return out;
    };
    ASSERT_TRUE(s.ok());
    const Bytes first = once();
    EXPECT_EQ(first, kvo::zlib_compress(raw, 9));
    ASSERT_TRUE(s.reset());
    EXPECT_EQ(once(), first);

    kvo::ZStream in(kvo::ZStream::Kind::inflate);
    ASSERT_TRUE(in.ok());
    Bytes back(raw.size() + 1);
    in.get()->next_in = const_cast<Bytef*>(first.data());
    in.get()->avail_in = static_cast<uInt>(first.size());
    in.get()->next_out = back.data();
    in.get()->avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(in.get(), Z_FINISH), Z_STREAM_END);
    back.resize(in.get()->total_out);
    EXPECT_EQ(back, raw);

    Bytes out;
    EXPECT_FALSE(in.deflate_all(raw, out)) << "an inflate stream deflates nothing";
    for (const auto kind : {kvo::ZStream::Kind::inflate, kvo::ZStream::Kind::deflate}) {
        kvo::ZStream bad(kind, 99, 6);
        EXPECT_FALSE(bad.ok());
        EXPECT_EQ(bad.get(), nullptr);
        EXPECT_FALSE(bad.reset());
        EXPECT_FALSE(bad.deflate_all(raw, out));
    }
}

// One stream used for input after input (each of another size, an empty one
// among them, each after the stream was left half-way by hand) writes what a fresh
// stream writes for each: zlib's compress2 and gzip_compress bytes.
TEST(ZlibStream, ReusedStreamWritesEachInputAsAFreshOne) {
    Bytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i / 7) ^ (i >> 11));
    const Bytes inputs[] = {big, Bytes(100, 9), {}, Bytes(big.begin(), big.begin() + 70000), Bytes(1, 1)};
    kvo::ZStream z(kvo::ZStream::Kind::deflate, 15, 6);
    kvo::ZStream gz(kvo::ZStream::Kind::deflate, 15 + 16, 6);
    Bytes out;
    for (const Bytes& raw : inputs) {
        // Leave the stream in the middle of an input: the call starts anew.
        Bytes half(64);
        z.get()->next_in = const_cast<Bytef*>(big.data());
        z.get()->avail_in = 1000;
        z.get()->next_out = half.data();
        z.get()->avail_out = static_cast<uInt>(half.size());
        deflate(z.get(), Z_NO_FLUSH);
        ASSERT_TRUE(z.deflate_all(raw, out));
        uLongf n = compressBound(static_cast<uLong>(raw.size()));
        Bytes want(n);
        ASSERT_EQ(compress2(want.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
        want.resize(n);
        EXPECT_EQ(out, want) << raw.size();
        ASSERT_TRUE(gz.deflate_all(raw, out));
        EXPECT_EQ(out, kvo::gzip_compress(raw, 6)) << raw.size();
    }
}
