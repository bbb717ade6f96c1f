// Where the linker finds revozavoz.so.1: REVOZAVOZ_LIB_DIR (a build tree, as
// the project's tests set it), else the libdir of an installed revozavoz.pc,
// else the linker's own search path. The library itself is named in src/sys.rs.
//
// A folder outside the loader's own also becomes the programs' run path, so
// that they start without LD_LIBRARY_PATH. Cargo gives a link argument only
// to this package's own targets, so the folder is also handed to dependent
// packages as DEP_REVOZAVOZ_RPATH, for their build script to pass on
// (examples/watched_daemon_rs/build.rs).
use std::env;
use std::path::{Component, Path};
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
        // A cross build's folders are the build machine's, not the target's.
        if env::var("TARGET").ok() == env::var("HOST").ok() && !loader_searches(Path::new(&dir)) {
            println!("cargo:rustc-link-arg=-Wl,-rpath,{dir}");
            println!("cargo:rpath={dir}");
        }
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

// The folders the loader searches by itself: /lib, /usr/lib, their 64-bit
// names and their multiarch folders (/usr/lib/x86_64-linux-gnu).
fn loader_searches(dir: &Path) -> bool {
    let parts: Vec<String> = dir
        .components()
        .filter(|part| !matches!(part, Component::CurDir))
        .map(|part| part.as_os_str().to_string_lossy().into_owned())
        .collect();
    let parts: Vec<&str> = parts.iter().map(String::as_str).collect();
    match parts.as_slice() {
        ["/", "lib" | "lib64"] | ["/", "usr", "lib" | "lib64"] => true,
        ["/", "lib", triplet] | ["/", "usr", "lib", triplet] => triplet.contains("-linux-"),
        _ => false,
    }
}
