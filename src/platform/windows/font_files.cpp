#include "platform/font_files.hpp"

#include <windows.h>
#include <dwrite_2.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <system_error>

namespace cvsb::platform {
namespace {

// The Windows fonts folder, e.g. C:\Windows\Fonts.
std::filesystem::path fonts_folder() {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &raw)) && raw != nullptr) out = raw;
    CoTaskMemFree(raw);
    if (out.empty()) {
        wchar_t windows[MAX_PATH] = {};
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
        out = (n > 0 && n < MAX_PATH ? std::filesystem::path(windows) : std::filesystem::path(L"C:\\Windows")) /
              L"Fonts";
    }
    return out;
}

Error windows_error(const std::string& what, DWORD code) {
    return Error(what + ": Windows error " + std::to_string(code));
}

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The text DirectWrite's font fallback looks at: one character, left to right,
// in the user's locale.
class OneCharSource final : public IDWriteTextAnalysisSource {
public:
    explicit OneCharSource(char32_t c) {
        if (c > 0xFFFF) {
            c -= 0x10000;
            text_[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
            text_[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
            length_ = 2;
        } else {
            text_[0] = static_cast<wchar_t>(c);
            length_ = 1;
        }
        if (GetUserDefaultLocaleName(locale_, LOCALE_NAME_MAX_LENGTH) == 0) wcscpy_s(locale_, L"en-US");
    }
    UINT32 length() const { return length_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IDWriteTextAnalysisSource)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack for the one call.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetTextAtPosition(UINT32 pos, const WCHAR** text, UINT32* n) override {
        *text = pos < length_ ? text_ + pos : nullptr;
        *n = pos < length_ ? length_ - pos : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTextBeforePosition(UINT32 pos, const WCHAR** text, UINT32* n) override {
        *text = pos > 0 && pos <= length_ ? text_ : nullptr;
        *n = pos > 0 && pos <= length_ ? pos : 0;
        return S_OK;
    }
    DWRITE_READING_DIRECTION STDMETHODCALLTYPE GetParagraphReadingDirection() override {
        return DWRITE_READING_DIRECTION_LEFT_TO_RIGHT;
    }
    HRESULT STDMETHODCALLTYPE GetLocaleName(UINT32 pos, UINT32* n, const WCHAR** name) override {
        *n = pos < length_ ? length_ - pos : 0;
        *name = locale_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNumberSubstitution(UINT32 pos, UINT32* n, IDWriteNumberSubstitution** s) override {
        *n = pos < length_ ? length_ - pos : 0;
        *s = nullptr;
        return S_OK;
    }

private:
    wchar_t text_[2] = {};
    UINT32 length_ = 0;
    wchar_t locale_[LOCALE_NAME_MAX_LENGTH] = {};
};

// The file and face index of a DirectWrite font, when it is a local file.
std::optional<FontFace> file_of(IDWriteFont* font) {
    ComPtr<IDWriteFontFace> face;
    if (FAILED(font->CreateFontFace(face.out()))) return std::nullopt;
    UINT32 n = 0;
    if (FAILED(face->GetFiles(&n, nullptr)) || n == 0) return std::nullopt;
    std::vector<IDWriteFontFile*> files(n, nullptr);
    std::optional<FontFace> out;
    if (SUCCEEDED(face->GetFiles(&n, files.data()))) {
        const void* key = nullptr;
        UINT32 key_size = 0;
        ComPtr<IDWriteFontFileLoader> loader;
        ComPtr<IDWriteLocalFontFileLoader> local;
        UINT32 length = 0;
        if (SUCCEEDED(files[0]->GetReferenceKey(&key, &key_size)) && SUCCEEDED(files[0]->GetLoader(loader.out())) &&
            SUCCEEDED(loader->QueryInterface(__uuidof(IDWriteLocalFontFileLoader),
                                             reinterpret_cast<void**>(local.out()))) &&
            SUCCEEDED(local->GetFilePathLengthFromKey(key, key_size, &length))) {
            std::wstring path(length + 1, L'\0');
            if (SUCCEEDED(local->GetFilePathFromKey(key, key_size, path.data(), length + 1))) {
                path.resize(length);
                out = FontFace{std::filesystem::path(path), static_cast<int>(face->GetIndex())};
            }
        }
    }
    for (IDWriteFontFile* f : files) {
        if (f) f->Release();
    }
    return out;
}

// DirectWrite's shared factory with the system's font fallback (Windows 8.1 and
// later) and font collection, made once.
struct DirectWrite {
    IDWriteFontFallback* fallback = nullptr;
    IDWriteFontCollection* fonts = nullptr;

    static const DirectWrite& get() {
        static const DirectWrite instance;
        return instance;
    }

private:
    DirectWrite() {
        IDWriteFactory2* factory = nullptr;
        if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory2),
                                       reinterpret_cast<IUnknown**>(&factory)))) {
            return;
        }
        if (FAILED(factory->GetSystemFontFallback(&fallback))) fallback = nullptr;
        if (FAILED(factory->GetSystemFontCollection(&fonts, FALSE))) fonts = nullptr;
        factory->Release();
    }
};

bool has_char(IDWriteFont* font, char32_t c) {
    BOOL has = FALSE;
    return SUCCEEDED(font->HasCharacter(static_cast<UINT32>(c), &has)) && has;
}

// The first of `families` that DirectWrite's system font collection holds, in
// its face closest to the weight and style; none when it holds none of them.
// The collection knows fonts installed anywhere (per user too), and Wine serves
// the Linux system's fonts through it.
std::optional<FontFace> by_family(std::initializer_list<const wchar_t*> families, DWRITE_FONT_WEIGHT weight,
                                  DWRITE_FONT_STYLE style) {
    const DirectWrite& dw = DirectWrite::get();
    if (!dw.fonts) return std::nullopt;
    for (const wchar_t* name : families) {
        UINT32 index = 0;
        BOOL exists = FALSE;
        if (FAILED(dw.fonts->FindFamilyName(name, &index, &exists)) || !exists) continue;
        ComPtr<IDWriteFontFamily> family;
        ComPtr<IDWriteFont> font;
        if (FAILED(dw.fonts->GetFontFamily(index, family.out())) ||
            FAILED(family->GetFirstMatchingFont(weight, DWRITE_FONT_STRETCH_NORMAL, style, font.out()))) {
            continue;
        }
        if (auto face = file_of(font.p); face && face->file.extension() != L".fon") return face;
    }
    return std::nullopt;
}

// A file of the fonts folder, else a face of one of the families, else the
// folder's first file name, so the error names the face the system should have.
FontFace face_for(const std::filesystem::path& dir, std::initializer_list<const wchar_t*> files,
                  std::initializer_list<const wchar_t*> families, DWRITE_FONT_WEIGHT weight,
                  DWRITE_FONT_STYLE style = DWRITE_FONT_STYLE_NORMAL) {
    for (const wchar_t* name : files) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / name, ec)) return {dir / name, 0};
    }
    return by_family(families, weight, style).value_or(FontFace{dir / *files.begin(), 0});
}

}  // namespace

TextFaces text_faces() {
    const auto dir = fonts_folder();
    constexpr auto regular = DWRITE_FONT_WEIGHT_NORMAL, bold = DWRITE_FONT_WEIGHT_BOLD;
    const auto sans = {L"Segoe UI", L"Arial", L"DejaVu Sans", L"Tahoma", L"Liberation Sans", L"Noto Sans",
                       L"Verdana"};
    const auto mono = {L"Consolas", L"Courier New", L"DejaVu Sans Mono", L"Liberation Mono", L"Noto Sans Mono",
                       L"Lucida Console"};
    return {face_for(dir, {L"segoeui.ttf", L"arial.ttf", L"DejaVuSans.ttf", L"tahoma.ttf"}, sans, regular),
            face_for(dir, {L"segoeuib.ttf", L"arialbd.ttf", L"DejaVuSans-Bold.ttf", L"tahomabd.ttf"}, sans, bold),
            face_for(dir, {L"segoeuii.ttf", L"ariali.ttf", L"DejaVuSans-Oblique.ttf"}, sans, regular,
                     DWRITE_FONT_STYLE_ITALIC),
            face_for(dir, {L"consola.ttf", L"cour.ttf", L"DejaVuSansMono.ttf", L"lucon.ttf"}, mono, regular),
            face_for(dir, {L"consolab.ttf", L"courbd.ttf", L"DejaVuSansMono-Bold.ttf"}, mono, bold),
            face_for(dir, {L"seguisym.ttf", L"Symbola_hint.ttf", L"Symbola.ttf"},
                     {L"Segoe UI Symbol", L"Symbola", L"DejaVu Sans"}, regular)};
}

std::vector<FontFace> fonts_with_char(char32_t codepoint, const FontWish& wish, std::size_t limit) {
    std::vector<FontFace> found;
    if (limit == 0) return found;
    auto add = [&](IDWriteFont* font) {
        if (found.size() >= limit || !has_char(font, codepoint)) return;
        auto face = file_of(font);
        if (!face || face->file.extension() == L".fon") return;  // bitmap fonts: nothing to draw outlines from
        for (const FontFace& f : found) {
            if (f == *face) return;
        }
        found.push_back(std::move(*face));
    };
    const DirectWrite& dw = DirectWrite::get();
    const auto weight = wish.bold ? DWRITE_FONT_WEIGHT_BOLD : DWRITE_FONT_WEIGHT_NORMAL;
    const auto style = wish.italic ? DWRITE_FONT_STYLE_ITALIC : DWRITE_FONT_STYLE_NORMAL;
    // The font Windows itself would draw the character with, first.
    if (dw.fallback) {
        OneCharSource source(codepoint);
        UINT32 mapped = 0;
        ComPtr<IDWriteFont> font;
        FLOAT scale = 1.0f;
        if (SUCCEEDED(dw.fallback->MapCharacters(&source, 0, source.length(), nullptr,
                                                 wish.monospace ? L"Consolas" : L"Segoe UI", weight, style,
                                                 DWRITE_FONT_STRETCH_NORMAL, &mapped, font.out(), &scale)) &&
            font) {
            add(font.p);
        }
    }
    // Then every installed family that has it, in the collection's order, each in
    // its face closest to the wish.
    if (dw.fonts) {
        const UINT32 families = dw.fonts->GetFontFamilyCount();
        for (UINT32 i = 0; i < families && found.size() < limit; ++i) {
            ComPtr<IDWriteFontFamily> family;
            ComPtr<IDWriteFont> font;
            if (SUCCEEDED(dw.fonts->GetFontFamily(i, family.out())) &&
                SUCCEEDED(family->GetFirstMatchingFont(weight, DWRITE_FONT_STRETCH_NORMAL, style, font.out()))) {
                add(font.p);
            }
        }
    }
    return found;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return windows_error("open " + path.string(), GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        return code ? windows_error("examine " + path.string(), code)
                    : Error(path.string() + ": not a regular file with content", ErrorCode::not_regular_file);
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD mapping_error = GetLastError();
    CloseHandle(file);  // the mapping keeps the file
    if (!mapping) return windows_error("map " + path.string(), mapping_error);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const DWORD view_error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (!view) return windows_error("map " + path.string(), view_error);
    return MappedFile(static_cast<const unsigned char*>(view), static_cast<std::size_t>(size.QuadPart));
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

}  // namespace cvsb::platform
