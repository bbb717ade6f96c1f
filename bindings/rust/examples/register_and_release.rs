//! Registers, sets a timeout and releases, each with `?`: a failure ends
//! `main`, which prints "Error: " and the error's `Debug`, the library's
//! message with the errno. The tests run it under revozavoz-sim.
use revozavoz::{Registration, Timeout};

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let watchdog = Registration::register("example")?;
    watchdog.set_timeout(Timeout(10))?;
    watchdog.release()?;
    Ok(())
}
