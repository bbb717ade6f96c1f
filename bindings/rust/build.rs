// Where the linker finds revozavoz.so.1: REVOZAVOZ_LIB_DIR (a build tree, as
// the project's tests set it), else the libdir of an installed revozavoz.pc,
// else the linker's own search path. The library itself is named in src/sys.rs.
use std::env;
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-env-changed=REVOZAVOZ_LIB_DIR");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
    let dir = match env::var("REVOZAVOZ_LIB_DIR") {
        Ok(dir) => Some(dir),
        Err(env::VarError::NotUnicode(dir)) => {
            panic!("REVOZAVOZ_LIB_DIR is not valid UTF-8: {dir:?}")
        }
        Err(env::VarError::NotPresent) => installed_libdir(),
    };
    if let Some(dir) = dir {
        println!("cargo:rustc-link-search=native={dir}");
    }
}

fn installed_libdir() -> Option<String> {
    let output = Command::new("pkg-config")
        .args(["--variable=libdir", "revozavoz"])
        .output()
        .ok()?;
    let dir = String::from_utf8(output.stdout).ok()?;
    let dir = dir.trim();
    (output.status.success() && !dir.is_empty()).then(|| dir.to_owned())
}
