// Windows backend: to be written.
