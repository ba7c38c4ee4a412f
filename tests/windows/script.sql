EXECBEGIN insert into s values(1, 'one');EXECEND
EXECBEGIN insert into s values(2, 'two
lines');EXECEND
EXECBEGIN select nosuch from s;EXECEND
