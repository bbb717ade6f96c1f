// The run path the revozavoz crate chose for revozavoz.so.1, when the library
// is outside the loader's own folders: cargo passes a dependency's link
// arguments to no other package, so each program's build script takes it on.
fn main() {
    if let Ok(dir) = std::env::var("DEP_REVOZAVOZ_RPATH") {
        println!("cargo:rustc-link-arg=-Wl,-rpath,{dir}");
    }
}
